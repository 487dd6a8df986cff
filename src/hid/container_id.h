// Which physical device an interface belongs to: the container id Windows
// gives every device node of one USB device (its HID interfaces, its audio
// endpoints).
#ifndef QMHOST_HID_CONTAINER_ID_H
#define QMHOST_HID_CONTAINER_ID_H

#include <windows.h>

namespace qm {

struct ContainerId {
    GUID id;
    bool known;
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (upper case), 39 bytes with the
// terminator; "none" for an unknown id.
void FormatContainerId(const ContainerId& container, char (&text)[40]);
bool SameContainer(const ContainerId& a, const ContainerId& b);

namespace hid {

// DEVPKEY_Device_ContainerId of each interface's device node, read through
// one HID interface set: each interface's detail gives its element, on
// which SetupDiGetDevicePropertyW reads it. An interface whose id cannot be
// read (gone, no such property, another type) is left unknown, and traced.
void ReadContainerIds(const char* const* paths, int count, ContainerId* out);

}  // namespace hid
}  // namespace qm

#endif  // QMHOST_HID_CONTAINER_ID_H
