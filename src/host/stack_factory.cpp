/*
 * Stack creation goes through one shared function pointer, which looks up the identifier's family
 * unless a test has swapped it.
 */
#include "host/stack_factory.h"

#include <string.h>

#include "qmhost/qmhost.h"
#include "stacks/families.h"
#include "stacks/stacks.h"

namespace QM {
namespace {

IHostHidStack* CreateRealStack(const char* stackId) {
    const FamilyInfo* family = FamilyOfStack(stackId);
    return family && family->create ? family->create() : nullptr;
}

StackFactory g_factory = CreateRealStack;

}  // namespace

IHostHidStack* CreateStack(const char* stackId) { return g_factory(stackId); }

StackFactory SetStackFactoryForTesting(StackFactory factory) {
    StackFactory previous = g_factory;
    // CreateStack calls the pointer unchecked, so it must never become null.
    g_factory = factory ? factory : CreateRealStack;
    return previous;
}

}  // namespace QM
