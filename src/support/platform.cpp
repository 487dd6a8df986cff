#include "support/platform.h"

#include <process.h>
#include <propidl.h>

namespace qm {
namespace {

uintptr_t __cdecl RealBeginThreadEx(void* security, unsigned stackSize, ThreadProc proc, void* argument,
                                    unsigned flags, unsigned* threadId) {
    return _beginthreadex(security, stackSize, proc, argument, flags, threadId);
}

const Platform kReal = {
    ::CreateEventW, ::SetEvent, ::ResetEvent, ::WaitForSingleObject, ::WaitForMultipleObjects, ::Sleep, ::CloseHandle,
    ::CreateFileA, ::ReadFile, ::WriteFile, ::GetOverlappedResult, ::CancelIo, ::DeviceIoControl,
    ::LoadLibraryA, ::GetProcAddress, ::FreeLibrary, ::GetModuleHandleW,
    ::FormatMessageW, ::LocalFree,
    ::SetupDiGetClassDevsA, ::SetupDiEnumDeviceInterfaces, ::SetupDiGetDeviceInterfaceDetailA,
    ::SetupDiEnumDeviceInfo, ::SetupDiGetDeviceRegistryPropertyA, ::SetupDiDestroyDeviceInfoList,
    RealBeginThreadEx,
    ::CoInitializeEx, ::CoUninitialize, ::CoCreateInstance, ::PropVariantClear, ::GetVersionExW,
    ::GetTempPathA,
    {::GetEnvironmentVariableA, ::GetTempPathA, ::CreateFileA, ::GetFileSizeEx, ::WriteFile, ::CloseHandle,
     ::GetLocalTime, ::GetCurrentThreadId, ::GetCurrentProcessId, ::FormatMessageA},
};

// Constant-initialised: no code runs at load time.
Platform g_current = kReal;

}  // namespace

Platform& Api() { return g_current; }
const Platform& RealPlatform() { return kReal; }

}  // namespace qm
