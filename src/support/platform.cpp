/*
 * Holds the table of system functions that the library calls through Api(). The table in use
 * starts as a copy of the real one and can be changed through the reference, entry by entry;
 * RealPlatform still gives the unchanged functions. LoadSystemLibrary goes through the same table
 * to load a DLL from the system folder.
 */
#include "support/platform.h"

#include <process.h>
#include <propidl.h>
#include <string.h>

namespace qm {
namespace {

uintptr_t __cdecl RealBeginThreadEx(void* security, unsigned stackSize, ThreadProc proc, void* argument,
                                    unsigned flags, unsigned* threadId) {
    return _beginthreadex(security, stackSize, proc, argument, flags, threadId);
}

// Filled by position, so the order must follow Platform's fields. SetEvent and ResetEvent, for
// one, share a type and would swap without a compile error. The inner braces fill the trace's own
// calls.
const Platform kReal = {
    ::CreateEventW, ::SetEvent, ::ResetEvent, ::WaitForSingleObject, ::WaitForMultipleObjects, ::Sleep, ::GetTickCount,
    ::CloseHandle,
    ::CreateFileA, ::ReadFile, ::WriteFile, ::GetOverlappedResult, ::CancelIo, ::DeviceIoControl,
    ::LoadLibraryA, ::LoadLibraryExA, ::GetProcAddress, ::FreeLibrary, ::GetModuleHandleW, ::GetModuleHandleExW,
    ::FreeLibraryAndExitThread, ::GetSystemDirectoryA,
    ::FormatMessageW, ::LocalFree,
    ::SetupDiGetClassDevsA, ::SetupDiEnumDeviceInterfaces, ::SetupDiGetDeviceInterfaceDetailA,
    ::SetupDiEnumDeviceInfo, ::SetupDiGetDeviceRegistryPropertyA, ::SetupDiDestroyDeviceInfoList,
    ::SetupDiGetDevicePropertyW,
    RealBeginThreadEx,
    ::CoInitializeEx, ::CoUninitialize, ::CoCreateInstance, ::PropVariantClear, ::CoTaskMemFree, ::GetVersionExW,
    ::GetTempPathA,
    {::GetEnvironmentVariableA, ::GetTempPathA, ::CreateFileA, ::GetFileSizeEx, ::GetFileInformationByHandle,
     ::GetFileType, ::MoveFileExA, ::WriteFile, ::CloseHandle, ::GetLocalTime, ::GetCurrentThreadId,
     ::GetCurrentProcessId, ::FormatMessageA},
};

// Constant-initialised: no code runs at load time.
Platform g_current = kReal;

}  // namespace

// No lock guards the table: change entries only while no other thread calls through it.
Platform& Api() { return g_current; }

HMODULE LoadSystemLibrary(const char* name) {
    const DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
    // The search flags came with AddDllDirectory (Windows 8, and Vista and 7
    // with KB2533623); older systems refuse them.
    HMODULE kernel32 = Api().GetModuleHandleW(L"kernel32.dll");
    if (kernel32 && Api().GetProcAddress(kernel32, "AddDllDirectory"))
        return Api().LoadLibraryExA(name, nullptr, kSearchSystem32);
    char path[MAX_PATH];
    size_t nameLength = strlen(name);
    UINT length = Api().GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0) return nullptr;
    // length leaves out the terminator. A folder of 19 characters and a name of 11 give 19 + 1 +
    // 11 = 31; at most 259 fit.
    if (length >= MAX_PATH || length + 1 + nameLength >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    path[length] = '\\';
    memcpy(path + length + 1, name, nameLength + 1);
    // The altered search path lets the DLL's own imports come from its folder too.
    return Api().LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
const Platform& RealPlatform() { return kReal; }

}  // namespace qm
