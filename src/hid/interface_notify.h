// The configuration manager's device-interface notification (cfgmgr32.dll,
// Windows 8 on), declared here because the library builds for Windows 7 and
// finds it at run time. Layouts as the system defines them.
#ifndef QMHOST_HID_INTERFACE_NOTIFY_H
#define QMHOST_HID_INTERFACE_NOTIFY_H

#include <windows.h>

namespace qm {
namespace hid {

// GUID_DEVINTERFACE_HID.
const GUID kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

typedef HANDLE CmNotification;
const DWORD kCmSuccess = 0;            // CR_SUCCESS
const DWORD kCmFailure = 0x13;         // CR_FAILURE
const DWORD kCmFilterInterface = 0;    // CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE
const DWORD kCmInterfaceArrival = 0;   // CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL
const DWORD kCmInterfaceRemoval = 1;   // CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL

struct CmNotifyFilter {
    DWORD cbSize;
    DWORD Flags;
    DWORD FilterType;
    DWORD Reserved;
    union {
        GUID ClassGuid;
        HANDLE hTarget;
        WCHAR InstanceId[200];  // MAX_DEVICE_ID_LEN
    } u;
};

struct CmNotifyEventData {
    DWORD FilterType;
    DWORD Reserved;
    GUID ClassGuid;
    WCHAR SymbolicLink[1];
};

typedef DWORD(CALLBACK* CmNotifyCallback)(CmNotification, void* context, DWORD action, CmNotifyEventData* data,
                                          DWORD size);
typedef DWORD(WINAPI* CmRegisterNotificationFn)(CmNotifyFilter*, void* context, CmNotifyCallback,
                                                CmNotification*);
typedef DWORD(WINAPI* CmUnregisterNotificationFn)(CmNotification);

}  // namespace hid
}  // namespace qm

#endif  // QMHOST_HID_INTERFACE_NOTIFY_H
