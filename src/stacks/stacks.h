// Constructors of the stacks, each null when no memory is left.
#ifndef QMHOST_STACKS_STACKS_H
#define QMHOST_STACKS_STACKS_H

#include "stacks/host_stack.h"

namespace QM {

IHostHidStack* NewLogitechStack();
IHostHidStack* NewRevolabsStack();
IHostHidStack* NewJabraStack();
IHostHidStack* NewTelephonyStack();

}  // namespace QM

#endif  // QMHOST_STACKS_STACKS_H
