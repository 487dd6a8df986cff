// Entry points of the HID family for the library's own readers; not exported.
#ifndef QMHOST_HID_DEVICE_INTERNAL_H
#define QMHOST_HID_DEVICE_INTERNAL_H

#include <windows.h>

#include "qmhost/hid.h"

namespace qm {
namespace hid {

// A manual-reset event owned by the device, signalled from the completion of
// the read that hid_read_timeout(device, buf, len, 0) started until the next
// read starts, and for good once the device is dead (a cancellation did not
// end: every call then fails). A reader calls that until it returns 0 (each
// call collects a finished read and starts the next, which resets the
// event), then waits on this event (with others) and loops. Valid until
// hid_close.
HANDLE ReadEvent(hid_device* device);

// Operations kept for the system so far in this process: each one a
// cancellation that did not end within its bound, whose OVERLAPPED, event
// and buffer are never freed.
long KeptOperations();

// The device's file handle, for the system's notifications about it (never
// for I/O of the caller's own); null for a null device. Valid until hid_close.
HANDLE FileHandle(hid_device* device);

// The interface's input report length as it declares it (report-number byte
// included): a buffer of this size takes any report it sends.
size_t InputReportLength(hid_device* device);

// Whether a cancellation on the device did not end: the device has stopped
// answering its driver, and every call on it fails. False for null.
bool IsDead(hid_device* device);

// The thread that reads the device (hid_read_timeout) ends its outstanding
// read itself before it leaves: cancelled and waited for (a dead device's
// only looked at), or kept for the system if it does not end. A read left to
// hid_close on another thread after its own has ended is never seen to end
// on Wine, which writes its status from the thread that started it.
void EndRead(hid_device* device);

// Writes and feature reports made on the calling thread from now on are
// abandoned once `event` (manual reset; null: none) is set: one that the
// device does not finish within a short grace is cancelled and, unless its
// cancellation ends within a short bound, kept for the system as a dead
// device's is; it fails with ERROR_OPERATION_ABORTED. A stack's command
// thread gives its stop event, so that a stop never waits out a write's
// bound and then its cancellation.
void AbandonOutputOn(HANDLE event);

// The path the device was opened by; null for a null device. Valid until
// hid_close.
const char* OpenedPath(hid_device* device);

}  // namespace hid
}  // namespace qm

#endif  // QMHOST_HID_DEVICE_INTERNAL_H
