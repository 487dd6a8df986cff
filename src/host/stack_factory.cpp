/*
 * Turns a stack identifier into a stack by looking it up in a fixed table, behind a function
 * pointer that tests can swap.
 */
#include "host/stack_factory.h"

#include <string.h>

#include "qmhost/qmhost.h"
#include "stacks/stacks.h"

namespace QM {
namespace {

struct StackKind {
    const char* id;
    IHostHidStack* (*create)();
};

// Compared in this order.
const StackKind kStackKinds[] = {
    {kStackIdLogitech, NewLogitechStack},
    {kStackIdRevolabs, NewRevolabsStack},
    {kStackIdJabra, NewJabraStack},
    {kStackIdTelephony, NewTelephonyStack},
};

IHostHidStack* CreateRealStack(const char* stackId) {
    for (const StackKind& kind : kStackKinds) {
        // The match is exact and case-sensitive, and stackId must not be null because strcmp reads
        // it.
        if (strcmp(stackId, kind.id) == 0) return kind.create ? kind.create() : nullptr;
    }
    return nullptr;
}

// Never null, since the setter puts CreateRealStack in place of null; CreateStack therefore calls
// it unchecked.
StackFactory g_factory = CreateRealStack;

}  // namespace

IHostHidStack* CreateStack(const char* stackId) { return g_factory(stackId); }

StackFactory SetStackFactoryForTesting(StackFactory factory) {
    // Saved before the swap so the caller can pass it back later.
    StackFactory previous = g_factory;
    g_factory = factory ? factory : CreateRealStack;
    return previous;
}

}  // namespace QM
