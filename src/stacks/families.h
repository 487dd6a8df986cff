// The families the library drives: one table, read by the stack factory,
// the stacks (their vendor ids), the simulated-device kit and qmhostctl.
// A new family is a row here and a stack (docs/architecture.md, "How to add
// a family").
#ifndef QMHOST_STACKS_FAMILIES_H
#define QMHOST_STACKS_FAMILIES_H

#include <string.h>

#include "qmhost/qmhost.h"

namespace QM {

class IHostHidStack;
IHostHidStack* NewJabraStack();
IHostHidStack* NewLogitechStack();
IHostHidStack* NewRevolabsStack();
IHostHidStack* NewTelephonyStack();

enum FamilyKind { kFamilyJabra, kFamilyLogitech, kFamilyRevolabs, kFamilyTelephony };

// How a family tells its call-control interface among its vendor's
// interfaces on the telephony page (0x0B).
enum TelephonyRule {
    kRuleHeadsetUsage,     // usage Headset (0x05)
    kRuleTwoByteInput,     // an input report of two bytes (Revolabs)
    kRuleDeclaredControls  // Headset or Phone, with Hook Switch declared (any vendor)
};

struct FamilyInfo {
    FamilyKind kind;
    const char* name;  // as qmhostctl and the docs name it
    const char* stackId;
    unsigned short vendorId;  // 0: any vendor, and no vendor interface
    TelephonyRule telephonyRule;
    unsigned short defaultProduct;  // the kit's and qmhostctl's simulated device
    IHostHidStack* (*create)();
};

// In SelectStack's order of comparison. Internal to each unit (the stack
// ids are), and constant: a stack's constructor may read it at any time.
constexpr FamilyInfo kFamilies[] = {
    {kFamilyLogitech, "logitech", kStackIdLogitech, 0x046D, kRuleHeadsetUsage, 0x0867, NewLogitechStack},
    {kFamilyRevolabs, "revolabs", kStackIdRevolabs, 0x2ABF, kRuleTwoByteInput, 0x0001, NewRevolabsStack},
    {kFamilyJabra, "jabra", kStackIdJabra, 0x0B0E, kRuleHeadsetUsage, 0x0420, NewJabraStack},
    {kFamilyTelephony, "telephony", kStackIdTelephony, 0, kRuleDeclaredControls, 0xC056, NewTelephonyStack},
};
constexpr int kFamilyCount = sizeof(kFamilies) / sizeof(kFamilies[0]);

// Logitech's product whose indicators are one bitmask report (the others
// have a report per indicator).
constexpr unsigned short kLogitechBitmaskProduct = 0x084C;

static constexpr const FamilyInfo& FamilyOf(FamilyKind kind) {
    for (const FamilyInfo& f : kFamilies) {
        if (f.kind == kind) return f;
    }
    return kFamilies[0];
}

static inline const FamilyInfo* FamilyNamed(const char* name) {
    for (const FamilyInfo& f : kFamilies) {
        if (name && strcmp(name, f.name) == 0) return &f;
    }
    return nullptr;
}

// The family of a vendor's device; null for a vendor no family has (the
// telephony stack's alone).
static inline const FamilyInfo* FamilyOfVendor(unsigned short vendorId) {
    for (const FamilyInfo& f : kFamilies) {
        if (f.vendorId && f.vendorId == vendorId) return &f;
    }
    return nullptr;
}

static inline const FamilyInfo* FamilyOfStack(const char* stackId) {
    for (const FamilyInfo& f : kFamilies) {
        if (stackId && strcmp(stackId, f.stackId) == 0) return &f;
    }
    return nullptr;
}

}  // namespace QM

#endif  // QMHOST_STACKS_FAMILIES_H
