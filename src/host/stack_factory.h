// Creates the stack that an identifier names.
#ifndef QMHOST_HOST_STACK_FACTORY_H
#define QMHOST_HOST_STACK_FACTORY_H

#include "stacks/host_stack.h"

namespace QM {

// Null when the identifier names no stack, or no memory is left.
typedef IHostHidStack* (*StackFactory)(const char* stackId);

IHostHidStack* CreateStack(const char* stackId);

// Tests put a scripted stack in place; returns the previous factory. Null
// restores the real one.
StackFactory SetStackFactoryForTesting(StackFactory factory);

}  // namespace QM

#endif  // QMHOST_HOST_STACK_FACTORY_H
