// Notice of HID interfaces coming and going, for the stacks' hot-plug.
#ifndef QMHOST_HID_INTERFACE_WATCH_H
#define QMHOST_HID_INTERFACE_WATCH_H

#include <windows.h>

namespace qm {
namespace hid {

struct WatchState;

// Tells its owner that HID interfaces may have come or gone.
class InterfaceWatch {
public:
    InterfaceWatch();
    ~InterfaceWatch();  // the destructor stops it
    InterfaceWatch(const InterfaceWatch&) = delete;
    InterfaceWatch& operator=(const InterfaceWatch&) = delete;

    // Sets `changed` (an event the caller owns; SetEvent only) after each
    // arrival or removal of a HID-class device interface. False when the
    // platform offers no notification or its registration failed: the caller
    // then rescans by itself (slowly, while a device is missing).
    bool Start(HANDLE changed);
    // No SetEvent on `changed` after it returns. Safe to call when not
    // started, and twice.
    void Stop();

private:
    WatchState* m_state;
};

}  // namespace hid
}  // namespace qm

#endif  // QMHOST_HID_INTERFACE_WATCH_H
