// The rest of the native stand-in's Windows declarations: SetupAPI, the HID
// class, device notifications, the thread snapshot, COM and Core Audio's
// interfaces (their operations in Windows' order, for the fakes that
// implement them).
#ifndef QMHOST_NATIVE_WINDOWS_MORE_H
#define QMHOST_NATIVE_WINDOWS_MORE_H

#include <windows.h>

// ---- SetupAPI and device properties ----
typedef struct _SP_DEVINFO_DATA {
    // SetupAPI's convention is that the caller writes the structure's size here before passing it
    // in, and Windows refuses a size it does not know. The functions in standin.cpp do not read
    // it, so a wrong size shows up under Windows and not here.
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;
typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    // The first character of a path that runs on past the structure. The caller allocates the
    // length it was told is required and uses this type as a view of that buffer, so sizeof gives
    // the fixed part and not the size of a filled one.
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
// The DIGCF values are separate bits to be combined: 0x02 | 0x10 = 0x12 asks for the interfaces of
// devices that are present.
#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_DEVICEINTERFACE 0x00000010
#define SPINT_ACTIVE 0x00000001
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_CLASS 0x00000007
#define SPDRP_DRIVER 0x00000009
#define REG_SZ 1

typedef ULONG DEVPROPTYPE, *PDEVPROPTYPE;
typedef ULONG DEVPROPID;
// A property is named by both parts together: the same pid under another fmtid is another
// property.
typedef struct _DEVPROPKEY {
    GUID fmtid;
    DEVPROPID pid;
} DEVPROPKEY;
#define DEVPROP_TYPE_GUID 0x0000000D

#ifdef __cplusplus
extern "C" {
#endif
// C linkage keeps these names unmangled, so the declarations here and the definitions inside
// standin.cpp's extern "C" block name the same symbols. A signature changed in one place has to be
// changed in the other.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID*, PCSTR, HWND, DWORD);
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A,
                                             DWORD, PDWORD, PSP_DEVINFO_DATA);
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO);
BOOL WINAPI SetupDiGetDevicePropertyW(HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, DWORD,
                                      PDWORD, DWORD);
#ifdef __cplusplus
}
#endif

// ---- The HID class (types only: hid.dll never loads natively) ----
typedef struct _HIDD_ATTRIBUTES {
    // Set by the caller to the structure's size before the attributes are asked for, as with
    // SetupAPI's cbSize.
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
} HIDD_ATTRIBUTES, *PHIDD_ATTRIBUTES;
typedef USHORT USAGE, *PUSAGE;
// The structure behind this pointer is left undefined, so code can hold the pointer and pass it on
// but cannot read through it, copy what it points to or take its size.
typedef struct _HIDP_PREPARSED_DATA* PHIDP_PREPARSED_DATA;
// The order gives the values 0, 1 and 2, which callers pass across the HID interface. A new name
// must not be put in between.
typedef enum _HIDP_REPORT_TYPE { HidP_Input, HidP_Output, HidP_Feature } HIDP_REPORT_TYPE;
typedef struct _HIDP_CAPS {
    USAGE Usage;
    USAGE UsagePage;
    // The three report lengths are in bytes and count the leading report ID byte, so a buffer made
    // from them already has room for it.
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    // Keeps the counts that follow at Windows' offsets: five 2-byte fields are 10 bytes, these 17
    // make 44, and the ten counts after them end the structure at 64.
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
} HIDP_CAPS, *PHIDP_CAPS;
typedef struct _HIDP_BUTTON_CAPS {
    USAGE UsagePage;
    UCHAR ReportID;
    BOOLEAN IsAlias;
    USHORT BitField;
    USHORT LinkCollection;
    USAGE LinkUsage;
    USAGE LinkUsagePage;
    // Says which half of the union below is meaningful: Range when true, NotRange when false. The
    // other three Is... flags beside it do not change that choice.
    BOOLEAN IsRange;
    BOOLEAN IsStringRange;
    BOOLEAN IsDesignatorRange;
    BOOLEAN IsAbsolute;
    USHORT ReportCount;
    USHORT Reserved2;
    ULONG Reserved[9];
    // Both halves are eight 2-byte fields laid over each other, so Usage shares its place with
    // UsageMin and DataIndex with DataIndexMin. Reading a single usage through Range gives the
    // right minimum, but the maximum is then a reserved field.
    union {
        struct {
            USAGE UsageMin, UsageMax;
            USHORT StringMin, StringMax;
            USHORT DesignatorMin, DesignatorMax;
            USHORT DataIndexMin, DataIndexMax;
        } Range;
        struct {
            USAGE Usage, Reserved1;
            USHORT StringIndex, Reserved2;
            USHORT DesignatorIndex, Reserved3;
            USHORT DataIndex, Reserved4;
        } NotRange;
    };
} HIDP_BUTTON_CAPS, *PHIDP_BUTTON_CAPS;
typedef struct _HIDP_VALUE_CAPS {
    USAGE UsagePage;
    UCHAR ReportID;
    BOOLEAN IsAlias;
    USHORT BitField;
    USHORT LinkCollection;
    USAGE LinkUsage;
    USAGE LinkUsagePage;
    BOOLEAN IsRange;
    BOOLEAN IsStringRange;
    BOOLEAN IsDesignatorRange;
    BOOLEAN IsAbsolute;
    BOOLEAN HasNull;
    UCHAR Reserved;
    // The width of one value in bits; ReportCount says how many such values lie side by side. With
    // 8 bits and a count of 4 the field takes 32 bits of the report.
    USHORT BitSize;
    USHORT ReportCount;
    // These 10 bytes follow the first 22 and bring UnitsExp to offset 32, a multiple of four, so
    // no hidden padding shifts the fields after it.
    USHORT Reserved2[5];
    ULONG UnitsExp;
    ULONG Units;
    // The logical range is that of the raw number in the report; the physical range is what it
    // stands for in the units given above.
    LONG LogicalMin, LogicalMax;
    LONG PhysicalMin, PhysicalMax;
    union {
        struct {
            USAGE UsageMin, UsageMax;
            USHORT StringMin, StringMax;
            USHORT DesignatorMin, DesignatorMax;
            USHORT DataIndexMin, DataIndexMax;
        } Range;
        struct {
            USAGE Usage, Reserved1;
            USHORT StringIndex, Reserved2;
            USHORT DesignatorIndex, Reserved3;
            USHORT DataIndex, Reserved4;
        } NotRange;
    };
} HIDP_VALUE_CAPS, *PHIDP_VALUE_CAPS;
// Packs a severity, the HID facility 0x11 and a code into one NTSTATUS: severity 0xC with code 4
// gives 0xC0110004. The cast makes the values with severity 0x8 or 0xC negative.
#define HIDP_ERROR_CODES(sev, code) ((NTSTATUS)(((sev) << 28) | (0x11 << 16) | (code)))
// This comes to 0x00110000 and not to zero, so a result has to be compared with this name; a test
// against 0 would take success for a failure.
#define HIDP_STATUS_SUCCESS HIDP_ERROR_CODES(0x0, 0)
#define HIDP_STATUS_NULL HIDP_ERROR_CODES(0x8, 1)
#define HIDP_STATUS_INVALID_PREPARSED_DATA HIDP_ERROR_CODES(0xC, 1)
#define HIDP_STATUS_INVALID_REPORT_TYPE HIDP_ERROR_CODES(0xC, 2)
#define HIDP_STATUS_INVALID_REPORT_LENGTH HIDP_ERROR_CODES(0xC, 3)
#define HIDP_STATUS_USAGE_NOT_FOUND HIDP_ERROR_CODES(0xC, 4)
#define HIDP_STATUS_VALUE_OUT_OF_RANGE HIDP_ERROR_CODES(0xC, 5)
#define HIDP_STATUS_BAD_LOG_PHY_VALUES HIDP_ERROR_CODES(0xC, 6)
#define HIDP_STATUS_BUFFER_TOO_SMALL HIDP_ERROR_CODES(0xC, 7)
#define HIDP_STATUS_INTERNAL_ERROR HIDP_ERROR_CODES(0xC, 8)
#define HIDP_STATUS_I8042_TRANS_UNKNOWN HIDP_ERROR_CODES(0xC, 9)
#define HIDP_STATUS_INCOMPATIBLE_REPORT_ID HIDP_ERROR_CODES(0xC, 0xA)
#define HIDP_STATUS_NOT_VALUE_ARRAY HIDP_ERROR_CODES(0xC, 0xB)
#define HIDP_STATUS_IS_VALUE_ARRAY HIDP_ERROR_CODES(0xC, 0xC)
#define HIDP_STATUS_DATA_INDEX_NOT_FOUND HIDP_ERROR_CODES(0xC, 0xD)
#define HIDP_STATUS_DATA_INDEX_OUT_OF_RANGE HIDP_ERROR_CODES(0xC, 0xE)
#define HIDP_STATUS_BUTTON_NOT_PRESSED HIDP_ERROR_CODES(0xC, 0xF)
#define HIDP_STATUS_REPORT_DOES_NOT_EXIST HIDP_ERROR_CODES(0xC, 0x10)
#define HIDP_STATUS_NOT_IMPLEMENTED HIDP_ERROR_CODES(0xC, 0x20)

// The HID class's control codes (CTL_CODE(FILE_DEVICE_KEYBOARD, ...)).
#define CTL_CODE(type, function, method, access) (((type) << 16) | ((access) << 14) | ((function) << 2) | (method))
#define FILE_DEVICE_KEYBOARD 0x0000000b
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define HID_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_NEITHER, FILE_ANY_ACCESS)
#define HID_IN_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_IN_DIRECT, FILE_ANY_ACCESS)
#define HID_OUT_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
// 0xB << 16 with 100 << 2 and method 2 gives 0xB0192. The set request below shares function number
// 100 and differs in the method bits alone, giving 0xB0191.
#define IOCTL_HID_GET_FEATURE HID_OUT_CTL_CODE(100)
#define IOCTL_HID_SET_FEATURE HID_IN_CTL_CODE(100)

// ---- Device notifications ----
typedef struct _DEV_BROADCAST_HDR {
    // The three fields of this header also begin both longer structures below. A receiver reads
    // the device type through the header first and then casts to the structure that type stands
    // for.
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;
typedef struct _DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    // The first character of a name that runs on past the structure, so the size field, and not
    // sizeof, tells how long a received notice is.
    WCHAR dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_W, *PDEV_BROADCAST_DEVICEINTERFACE_W;
typedef struct _DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    HANDLE dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    BYTE dbch_data[1];
} DEV_BROADCAST_HANDLE, *PDEV_BROADCAST_HANDLE;
#define DBT_DEVICEARRIVAL 0x8000
// The one notice of this group that asks a question: the window procedure's result grants or
// refuses the removal. The others report what has happened or is about to.
#define DBT_DEVICEQUERYREMOVE 0x8001
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002
#define DBT_DEVICEREMOVEPENDING 0x8003
#define DBT_DEVICEREMOVECOMPLETE 0x8004
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005
#define DBT_DEVTYP_HANDLE 0x00000006
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004
// What a window procedure returns to refuse a removal query. DefWindowProcW in standin.cpp returns
// TRUE to that query, which grants it.
#define BROADCAST_QUERY_DENY 0x424D5144

// ---- The thread snapshot ----
typedef struct tagTHREADENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    LONG tpBasePri;
    LONG tpDeltaPri;
    DWORD dwFlags;
} THREADENTRY32, *LPTHREADENTRY32;
#define TH32CS_SNAPTHREAD 0x00000004
#ifdef __cplusplus
extern "C" {
#endif
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD, DWORD);
BOOL WINAPI Thread32First(HANDLE, LPTHREADENTRY32);
BOOL WINAPI Thread32Next(HANDLE, LPTHREADENTRY32);
#ifdef __cplusplus
}
#endif

// ---- COM ----
typedef int WINBOOL;
typedef struct _tagpropertykey {
    GUID fmtid;
    DWORD pid;
} PROPERTYKEY;
// A C++ reference, as Windows' headers have it for C++ callers. A fake's override has to take this
// exact type, or it declares a new method and its class stays abstract.
typedef const PROPERTYKEY& REFPROPERTYKEY;
typedef unsigned short VARTYPE;
// A subset of Windows' type numbers, which need not be consecutive. Of these, VT_LPWSTR and
// VT_CLSID hold memory that PropVariantClear frees.
enum VARENUM { VT_EMPTY = 0, VT_I4 = 3, VT_LPWSTR = 31, VT_UI4 = 19, VT_CLSID = 72 };
typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    // The tag vt tells which member was stored. The four 2-byte fields before the union fill 8
    // bytes, so the 8-byte members start aligned.
    union {
        ULONG ulVal;
        LONG lVal;
        LPWSTR pwszVal;
        CLSID* puuid;
        ULONGLONG uhVal;
    };
} PROPVARIANT;
typedef const PROPVARIANT& REFPROPVARIANT;
// Zeroing also sets vt to VT_EMPTY, so a later PropVariantClear frees nothing. It does not release
// an earlier value: clear a used variant before initialising it again.
inline void PropVariantInit(PROPVARIANT* p) { memset(p, 0, sizeof(*p)); }
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
// 0x1 | 0x2 | 0x4 | 0x10 = 0x17.
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define STGM_READ 0x00000000L

// The order of declaration is the order of the slots in the virtual table: these three come first
// in each interface below, and its own methods follow. Moving or inserting a method shifts the
// ones after it. There is no virtual destructor, as an object's life ends through Release.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;
// The same identifier is written out again in IID_IUnknown just below, so the two must be changed
// together.
QMHOST_NATIVE_UUID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
static const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const CLSID CLSID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

#ifdef __cplusplus
extern "C" {
#endif
HRESULT WINAPI CoInitializeEx(LPVOID, DWORD);
void WINAPI CoUninitialize(void);
HRESULT WINAPI CoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
// Memory that passes between a COM object and its caller comes from this allocator and goes back
// through CoTaskMemFree, whichever side frees it.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T);
void WINAPI CoTaskMemFree(LPVOID);
HRESULT WINAPI PropVariantClear(PROPVARIANT*);
#ifdef __cplusplus
}
#endif

// ---- Core Audio ----
enum EDataFlow { eRender, eCapture, eAll, EDataFlow_enum_count };
enum ERole { eConsole, eMultimedia, eCommunications, ERole_enum_count };
// One bit for each state, so that a caller can ask for several at once; the four add up to the
// mask 0xF.
#define DEVICE_STATE_ACTIVE 0x00000001
#define DEVICE_STATE_DISABLED 0x00000002
#define DEVICE_STATE_NOTPRESENT 0x00000004
#define DEVICE_STATE_UNPLUGGED 0x00000008
#define DEVICE_STATEMASK_ALL 0x0000000f

struct IPropertyStore : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY, PROPVARIANT*) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
};
QMHOST_NATIVE_UUID(IPropertyStore, 0x886d8eeb, 0x8cf2, 0x4446, 0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99)

struct IMMDevice : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID, DWORD, PROPVARIANT*, void**) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) = 0;
    // The string is allocated for the caller, who frees it with CoTaskMemFree; a fake has to
    // allocate it to match.
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD*) = 0;
};
QMHOST_NATIVE_UUID(IMMDevice, 0xD666063F, 0x1587, 0x4E43, 0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F)

struct IMMDeviceCollection : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT*) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT, IMMDevice**) = 0;
};
QMHOST_NATIVE_UUID(IMMDeviceCollection, 0x0BD7A1BE, 0x7A1A, 0x44DB, 0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E)

struct IMMNotificationClient : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) = 0;
    // The key comes by value here, while the property store takes it by reference. An override
    // must keep that difference.
    virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) = 0;
};
QMHOST_NATIVE_UUID(IMMNotificationClient, 0x7991EEC9, 0x7E89, 0x4D85, 0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0)

struct IMMDeviceEnumerator : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) = 0;
};
QMHOST_NATIVE_UUID(IMMDeviceEnumerator, 0xA95664D2, 0x9614, 0x4F35, 0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6)

typedef struct AUDIO_VOLUME_NOTIFICATION_DATA* PAUDIO_VOLUME_NOTIFICATION_DATA;
struct IAudioEndpointVolumeCallback : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA) = 0;
};
QMHOST_NATIVE_UUID(IAudioEndpointVolumeCallback, 0x657804FA, 0xD6AD, 0x4496, 0x8A, 0x60, 0x35, 0x27, 0x52, 0xAF, 0x4F,
                   0x89)

struct IAudioEndpointVolume : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback*) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelCount(UINT*) = 0;
    // The plain level methods work in decibels and the Scalar ones on a range from 0.0 to 1.0. The
    // GUID names the caller's own change, so that its notification can be told from others.
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(FLOAT, LPCGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(FLOAT, LPCGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(FLOAT*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(FLOAT*) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT, FLOAT, LPCGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT, FLOAT, LPCGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT, FLOAT*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT, FLOAT*) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMute(WINBOOL, LPCGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMute(WINBOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT*, UINT*) = 0;
    virtual HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVolumeRange(FLOAT*, FLOAT*, FLOAT*) = 0;
};
QMHOST_NATIVE_UUID(IAudioEndpointVolume, 0x5CDF2C82, 0x841E, 0x4546, 0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A)

#endif  // QMHOST_NATIVE_WINDOWS_MORE_H
