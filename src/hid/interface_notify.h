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

// The vendor id an interface path or symbolic link names ("vid_xxxx", any
// letter case), or -1 when it names none (a Bluetooth link spells it
// otherwise).
template <typename Char>
int NamedVendor(const Char* path) {
    for (const Char* p = path; *p; ++p) {
        if ((p[0] | 0x20) != 'v' || (p[1] | 0x20) != 'i' || (p[2] | 0x20) != 'd' || p[3] != '_') continue;
        int vendor = 0;
        for (int i = 4; i < 8; ++i) {
            const int c = p[i];
            const int lower = c | 0x20;
            const int digit = c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
            if (digit < 0) return -1;
            vendor = vendor * 16 + digit;
        }
        return vendor;
    }
    return -1;
}

typedef HANDLE CmNotification;
const DWORD kCmSuccess = 0;            // CR_SUCCESS
const DWORD kCmFailure = 0x13;         // CR_FAILURE
const DWORD kCmFilterInterface = 0;    // CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE
const DWORD kCmInterfaceArrival = 0;   // CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL
const DWORD kCmInterfaceRemoval = 1;   // CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL
const DWORD kCmFilterHandle = 1;       // CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE
const DWORD kCmQueryRemove = 2;        // CM_NOTIFY_ACTION_DEVICEQUERYREMOVE
const DWORD kCmQueryRemoveFailed = 3;  // CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED
const DWORD kCmRemovePending = 4;      // CM_NOTIFY_ACTION_DEVICEREMOVEPENDING
const DWORD kCmRemoveComplete = 5;     // CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE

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
