// Telephony devices described by their usages for the simulated bus: the
// telephony stack's tests and the kit's telephony families.
#ifndef QMHOST_TESTS_SIM_TELEPHONY_SHAPES_H
#define QMHOST_TESTS_SIM_TELEPHONY_SHAPES_H

#include "sim/sim_bus.h"
#include "sim/sim_hidp.h"

namespace telephonytest {

const unsigned short kTelephony = 0x0B, kLed = 0x08, kVendorPage = 0xFF00;
const unsigned short kHeadset = 0x05, kPhone = 0x01;
const unsigned short kHook = 0x20, kDrop = 0x26, kPhoneMute = 0x2F;
const unsigned short kLedMute = 0x09, kLedOffHook = 0x17, kLedRing = 0x18, kLedMicrophone = 0x21;

inline sim::UsageField In(unsigned char id, unsigned short page, unsigned short usage, unsigned short bit,
                          bool latched = false) {
    return {HidP_Input, id, page, usage, bit, 1, latched};
}
inline sim::UsageField Out(unsigned char id, unsigned short page, unsigned short usage, unsigned short bit) {
    return {HidP_Output, id, page, usage, bit};
}
inline sim::UsageField InValue(unsigned char id, unsigned short page, unsigned short usage, unsigned short bit,
                               unsigned short size) {
    return {HidP_Input, id, page, usage, bit, size, false, true};
}
inline sim::UsageField OutValue(unsigned char id, unsigned short page, unsigned short usage, unsigned short bit,
                                unsigned short size) {
    return {HidP_Output, id, page, usage, bit, size, false, true};
}

// A standard headset: report 1 in, Hook Switch and Phone Mute; report 2 out,
// the Mute, Off-Hook and Ring indicators (the layout of Wine's own test).
inline sim::UsageDescription StandardHeadset() {
    return {kTelephony, kHeadset,
            {In(1, kTelephony, kHook, 0), In(1, kTelephony, kPhoneMute, 1), Out(2, kLed, kLedMute, 0),
             Out(2, kLed, kLedOffHook, 1), Out(2, kLed, kLedRing, 2)}};
}

// A speakerphone that numbers no reports and keeps other bits around its own.
inline sim::UsageDescription UnnumberedSpeakerphone() {
    return {kTelephony, kPhone,
            {In(0, kVendorPage, 0x01, 0), In(0, kTelephony, kHook, 1), In(0, kTelephony, kDrop, 2),
             In(0, kTelephony, kPhoneMute, 3), Out(0, kLed, kLedRing, 4), Out(0, kLed, kLedOffHook, 5),
             Out(0, kLed, kLedMute, 8)}};
}

inline sim::DeviceConfig Interface(unsigned short vendor, unsigned short product, int number, int instance = 0) {
    return {.path = sim::HidPath(vendor, product, number, instance), .vendorId = vendor, .productId = product};
}

}  // namespace telephonytest

#endif  // QMHOST_TESTS_SIM_TELEPHONY_SHAPES_H
