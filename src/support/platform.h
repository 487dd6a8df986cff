// The platform seam: every Windows call the library makes goes through this
// table, so tests can put a simulated device bus (and a fake Core Audio) under
// the very same code. Real functions by default; never exported.
#ifndef QMHOST_SUPPORT_PLATFORM_H
#define QMHOST_SUPPORT_PLATFORM_H

#include <windows.h>
#include <objbase.h>
#include <setupapi.h>
#include <devpropdef.h>

namespace qm {

typedef unsigned(__stdcall* ThreadProc)(void*);

struct Platform {
    // Events, waits, handles.
    HANDLE(WINAPI* CreateEventW)(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name);
    BOOL(WINAPI* SetEvent)(HANDLE);
    BOOL(WINAPI* ResetEvent)(HANDLE);
    DWORD(WINAPI* WaitForSingleObject)(HANDLE, DWORD);
    DWORD(WINAPI* WaitForMultipleObjects)(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);
    void(WINAPI* Sleep)(DWORD);
    DWORD(WINAPI* GetTickCount)();
    BOOL(WINAPI* CloseHandle)(HANDLE);

    // Overlapped file I/O on device interfaces.
    HANDLE(WINAPI* CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* GetOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL wait);
    BOOL(WINAPI* CancelIo)(HANDLE);
    BOOL(WINAPI* DeviceIoControl)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

    // Run-time binding. hid.dll's entry points and kernel32's newer ones
    // (CancelIoEx, AddDllDirectory, the condition-variable functions), user32's
    // window and device-notification functions, cfgmgr32's notification and
    // the suspend/resume registration (user32's
    // RegisterSuspendResumeNotification, else powrprof's
    // PowerRegisterSuspendResumeNotification, and their Unregister pairs)
    // come from GetProcAddress. Libraries are loaded with LoadSystemLibrary.
    HMODULE(WINAPI* LoadLibraryA)(LPCSTR);
    HMODULE(WINAPI* LoadLibraryExA)(LPCSTR, HANDLE, DWORD flags);
    FARPROC(WINAPI* GetProcAddress)(HMODULE, LPCSTR);
    BOOL(WINAPI* FreeLibrary)(HMODULE);
    HMODULE(WINAPI* GetModuleHandleW)(LPCWSTR);
    // A thread left running after its owner has gone keeps this library
    // loaded, and gives it back only as it ends.
    BOOL(WINAPI* GetModuleHandleExW)(DWORD flags, LPCWSTR, HMODULE*);
    void(WINAPI* FreeLibraryAndExitThread)(HMODULE, DWORD exitCode);
    UINT(WINAPI* GetSystemDirectoryA)(LPSTR, UINT);

    // System message texts.
    DWORD(WINAPI* FormatMessageW)(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*);
    HLOCAL(WINAPI* LocalFree)(HLOCAL);

    // SetupAPI, for the HID interface class.
    HDEVINFO(WINAPI* SetupDiGetClassDevsA)(const GUID*, PCSTR, HWND, DWORD);
    BOOL(WINAPI* SetupDiEnumDeviceInterfaces)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                              PSP_DEVICE_INTERFACE_DATA);
    BOOL(WINAPI* SetupDiGetDeviceInterfaceDetailA)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, PDWORD,
                                                   PSP_DEVINFO_DATA);
    BOOL(WINAPI* SetupDiEnumDeviceInfo)(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
    BOOL(WINAPI* SetupDiGetDeviceRegistryPropertyA)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE,
                                                    DWORD, PDWORD);
    BOOL(WINAPI* SetupDiDestroyDeviceInfoList)(HDEVINFO);
    // An interface's container id: its device node's property, on the
    // element its interface detail gives.
    BOOL(WINAPI* SetupDiGetDevicePropertyW)(HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE,
                                            DWORD, PDWORD, DWORD flags);

    // Threads (the runtime library's _beginthreadex).
    uintptr_t(__cdecl* BeginThreadEx)(void* security, unsigned stackSize, ThreadProc proc, void* argument,
                                      unsigned flags, unsigned* threadId);

    // COM, for the capture endpoint mute, and the version query.
    HRESULT(WINAPI* CoInitializeEx)(LPVOID, DWORD);
    void(WINAPI* CoUninitialize)();
    HRESULT(WINAPI* CoCreateInstance)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
    HRESULT(WINAPI* PropVariantClear)(PROPVARIANT*);
    // The string IMMDevice::GetId hands out.
    void(WINAPI* CoTaskMemFree)(LPVOID);
    BOOL(WINAPI* GetVersionExW)(LPOSVERSIONINFOW);

    // Trace log.
    DWORD(WINAPI* GetTempPathA)(DWORD, LPSTR);

    // The diagnostic trace's own calls (its setting, its file, its stamps),
    // apart from those above: a simulated bus passes them through uncounted,
    // so a trace never changes what a test of the library counts.
    struct Trace {
        DWORD(WINAPI* GetEnvironmentVariableA)(LPCSTR, LPSTR, DWORD);
        DWORD(WINAPI* GetTempPathA)(DWORD, LPSTR);
        HANDLE(WINAPI* CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
        BOOL(WINAPI* GetFileSizeEx)(HANDLE, PLARGE_INTEGER);
        // What the opened name is: only a plain file on a disk is written.
        BOOL(WINAPI* GetFileInformationByHandle)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
        DWORD(WINAPI* GetFileType)(HANDLE);
        // A full file goes to <name>.old.
        BOOL(WINAPI* MoveFileExA)(LPCSTR, LPCSTR, DWORD flags);
        BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
        BOOL(WINAPI* CloseHandle)(HANDLE);
        void(WINAPI* GetLocalTime)(LPSYSTEMTIME);
        DWORD(WINAPI* GetCurrentThreadId)();
        DWORD(WINAPI* GetCurrentProcessId)();
        DWORD(WINAPI* FormatMessageA)(DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, va_list*);
    } trace;
};

// Loads a DLL of the system directory (a bare name such as "hid.dll") and
// from there only, never from the application's folder or the search path:
// LoadLibraryExA with LOAD_LIBRARY_SEARCH_SYSTEM32 where kernel32 has the
// flag (it has AddDllDirectory), else the full path in GetSystemDirectoryA.
// Null on failure, with the last error set.
HMODULE LoadSystemLibrary(const char* name);

// The table in force. Tests swap it while no library thread runs.
Platform& Api();
// The real functions.
const Platform& RealPlatform();

}  // namespace qm

#endif  // QMHOST_SUPPORT_PLATFORM_H
