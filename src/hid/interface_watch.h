// Notice of HID interfaces coming and going, and of the system asking to
// remove a device whose handle a stack holds, for the stacks' hot-plug.
#ifndef QMHOST_HID_INTERFACE_WATCH_H
#define QMHOST_HID_INTERFACE_WATCH_H

#include <windows.h>

#include "support/owners.h"

namespace qm {
namespace hid {

struct WatchState;

// Tells its owner that interfaces of interest may have come, and what
// happened to the interfaces it holds. It decides from the notification
// alone (no platform call): an arrival naming another vendor, or a removal
// of an interface not held, does not set the owner's event.
class InterfaceWatch {
public:
    // The interfaces a stack holds: its vendor and its telephony interface.
    static const int kVendorSlot = 0;
    static const int kTelephonySlot = 1;
    static const int kSlots = 2;
    // What Take reports for a slot.
    enum : unsigned {
        kGone = 1,               // the interface was removed: stay closed
        kQueryRemove = 2,        // the system asks to remove it: close now
        kQueryRemoveFailed = 4,  // the removal did not happen: open again
    };

    InterfaceWatch();
    ~InterfaceWatch();  // the destructor stops it
    InterfaceWatch(const InterfaceWatch&) = delete;
    InterfaceWatch& operator=(const InterfaceWatch&) = delete;

    // Sets `changed` (an event the caller owns; SetEvent only) after an
    // arrival of a HID interface of `vendorId` (0: any vendor; a link that
    // names no vendor counts) and after anything that happens to a held
    // interface. False when the platform offers no notification or its
    // registration failed: the caller then rescans by itself (slowly, while
    // a device is missing), and the calls below do nothing.
    bool Start(HANDLE changed, unsigned short vendorId = 0);
    // No SetEvent on `changed` after it returns; every registration is gone.
    // Safe to call when not started, and twice.
    void Stop();

    // The owner's enumerating thread (Start's, then its reader) only.
    // The slot holds `path` open through `file`: its removal and its
    // handle's events are reported for it. Replaces what the slot held.
    // `since` is Mark() as it was before the path was opened: a removal of
    // the path that came in between, while nothing held it, is reported too.
    void Hold(int slot, const char* path, HANDLE file, unsigned long since = 0);
    // Where the removals of interfaces nobody holds have got to.
    unsigned long Mark() const;
    // Whether `path` may have been removed, while nobody held it, since
    // `since` (Mark() as it was then). False when not started.
    bool RemovedSince(const char* path, unsigned long since) const;
    // The slot's handle was closed for a query-remove: the slot is
    // suspended (not to be opened again) until the outcome comes; the
    // system's question, waiting for this, is answered.
    void Closed(int slot);
    // The slot's interface is closed for good: forgotten, its handle's
    // registration gone.
    void Release(int slot);
    // What came for the slot since the last call (kGone, ...), cleared.
    unsigned Take(int slot);
    // Closed for a query-remove, no outcome yet.
    bool Suspended(int slot) const;
    // A copy of the path the slot holds or suspends, or null: Stop on
    // another thread may free the slot's own at any moment.
    MallocPtr<char> Path(int slot) const;
    // Whether an arrival of interest came since the last call, cleared;
    // always true when not started (the caller's own event then means a
    // rescan). MarkArrival makes the next call true.
    bool TakeArrival();
    void MarkArrival();

private:
    WatchState* m_state;
};

}  // namespace hid
}  // namespace qm

#endif  // QMHOST_HID_INTERFACE_WATCH_H
