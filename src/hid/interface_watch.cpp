#include "hid/interface_watch.h"

#include <dbt.h>
#include <string.h>

#include <atomic>
#include <new>

#include "hid/interface_notify.h"
#include "support/owners.h"
#include "support/platform.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace qm {
namespace hid {

// user32's part, bound at run time so that a client without a window
// station never loads it for nothing.
struct User32 {
    ATOM(WINAPI* RegisterClassExW)(const WNDCLASSEXW*);
    BOOL(WINAPI* UnregisterClassW)(LPCWSTR, HINSTANCE);
    HWND(WINAPI* CreateWindowExW)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                                  LPVOID);
    BOOL(WINAPI* DestroyWindow)(HWND);
    LRESULT(WINAPI* DefWindowProcW)(HWND, UINT, WPARAM, LPARAM);
    BOOL(WINAPI* GetMessageW)(LPMSG, HWND, UINT, UINT);
    LRESULT(WINAPI* DispatchMessageW)(const MSG*);
    BOOL(WINAPI* PostMessageW)(HWND, UINT, WPARAM, LPARAM);
    HDEVNOTIFY(WINAPI* RegisterDeviceNotificationW)(HANDLE, LPVOID, DWORD);
    BOOL(WINAPI* UnregisterDeviceNotification)(HDEVNOTIFY);
};

struct WatchState {
    enum class Mode { None, ConfigManager, Window };
    Mode mode = Mode::None;
    HANDLE changed = nullptr;
    std::atomic<bool> stopping{false};

    // The configuration manager's registration.
    UniqueModule cfgmgr32;
    CmUnregisterNotificationFn cmUnregister = nullptr;
    CmNotification cmHandle = nullptr;

    // The window's thread.
    UniqueModule user32Module;
    User32 user32 = {};
    UniqueHandle thread;
    UniqueHandle ready;
    std::atomic<bool> settled{false};  // the thread has registered, or given up
    bool registered = false;           // written before settled
    HWND window = nullptr;             // written before settled
};

namespace {

const wchar_t kClassName[] = L"qmhost.InterfaceWatch";
const UINT kQuitMessage = WM_APP + 1;
const DWORD kRetryMs = 100;

const char* const kUser32Names[] = {
    "RegisterClassExW", "UnregisterClassW", "CreateWindowExW", "DestroyWindow",
    "DefWindowProcW",   "GetMessageW",      "DispatchMessageW", "PostMessageW",
    "RegisterDeviceNotificationW", "UnregisterDeviceNotification",
};
static_assert(sizeof(kUser32Names) / sizeof(kUser32Names[0]) == sizeof(User32) / sizeof(FARPROC),
              "one name per function");

HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// The window class is the module's, shared by every watch of the process:
// registered by the first window thread, unregistered by the last, since a
// DLL's classes outlive its unload.
struct ClassUsers {
    CriticalSection lock;
    int users = 0;
};

ClassUsers& Classes() {
    alignas(ClassUsers) static unsigned char storage[sizeof(ClassUsers)];
    static ClassUsers* classes = new (storage) ClassUsers;
    return *classes;
}

// The window procedure finds its watch here: the window lives on the
// thread, and the thread serves one watch.
thread_local WatchState* t_watch = nullptr;

bool IsHidInterface(LPARAM lParam) {
    const DEV_BROADCAST_HDR* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return false;
    const DEV_BROADCAST_DEVICEINTERFACE_W* d = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    return IsEqualGUID(d->dbcc_classguid, kHidInterfaceClass) != FALSE;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WatchState* watch = t_watch;
    if (message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
        if (watch && !watch->stopping && IsHidInterface(lParam)) Api().SetEvent(watch->changed);
        return TRUE;
    }
    return watch ? watch->user32.DefWindowProcW(window, message, wParam, lParam) : 0;
}

DWORD CALLBACK ConfigManagerCallback(CmNotification, void* context, DWORD action, CmNotifyEventData*, DWORD) {
    WatchState* watch = static_cast<WatchState*>(context);
    if ((action == kCmInterfaceArrival || action == kCmInterfaceRemoval) && !watch->stopping)
        Api().SetEvent(watch->changed);
    return ERROR_SUCCESS;
}

bool AcquireClass(const User32& user32) {
    ClassUsers& c = Classes();
    ScopedLock guard(c.lock);
    if (c.users == 0) {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = ThisModule();
        wc.lpszClassName = kClassName;
        // Left registered by a release that failed: still ours.
        if (!user32.RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    }
    ++c.users;
    return true;
}

void ReleaseClass(const User32& user32) {
    ClassUsers& c = Classes();
    ScopedLock guard(c.lock);
    if (--c.users == 0) user32.UnregisterClassW(kClassName, ThisModule());
}

// Registers, reports, then serves the window's messages until told to quit.
unsigned __stdcall WindowThread(void* argument) {
    WatchState* watch = static_cast<WatchState*>(argument);
    const User32& user32 = watch->user32;
    t_watch = watch;
    HWND window = nullptr;
    HDEVNOTIFY notification = nullptr;
    bool haveClass = AcquireClass(user32);
    if (haveClass) {
        window = user32.CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(),
                                        nullptr);
    }
    if (window) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = kHidInterfaceClass;
        notification = user32.RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    watch->registered = notification != nullptr;
    watch->window = window;
    // The event goes with Start once settled is seen: it is not touched after.
    Api().SetEvent(watch->ready.Get());
    watch->settled = true;

    if (notification) {
        for (;;) {
            MSG message;
            BOOL got = user32.GetMessageW(&message, nullptr, 0, 0);
            if (got == 0) break;
            if (got == -1) {
                Api().Sleep(kRetryMs);
                continue;
            }
            if (message.hwnd == window && message.message == kQuitMessage) break;
            user32.DispatchMessageW(&message);
        }
        user32.UnregisterDeviceNotification(notification);
    }
    if (window) user32.DestroyWindow(window);
    if (haveClass) ReleaseClass(user32);
    t_watch = nullptr;
    return 0;
}

template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(Api().GetProcAddress(module, name)));
}

// The configuration manager's way. Absent (no cfgmgr32.dll, or one without
// the function): *absent is set and the window way may serve instead. Any
// other failure is the platform refusing, and the watch does not start.
bool StartConfigManager(WatchState& s, bool* absent) {
    *absent = false;
    UniqueModule module(LoadSystemLibrary("cfgmgr32.dll"));
    if (!module) {
        *absent = GetLastError() == ERROR_MOD_NOT_FOUND;
        return false;
    }
    CmRegisterNotificationFn cmRegister = Lookup<CmRegisterNotificationFn>(module.Get(), "CM_Register_Notification");
    if (!cmRegister) {
        *absent = GetLastError() == ERROR_PROC_NOT_FOUND;
        return false;
    }
    CmUnregisterNotificationFn cmUnregister =
        Lookup<CmUnregisterNotificationFn>(module.Get(), "CM_Unregister_Notification");
    if (!cmUnregister) return false;
    CmNotifyFilter filter;
    memset(&filter, 0, sizeof(filter));
    filter.cbSize = sizeof(filter);
    filter.FilterType = kCmFilterInterface;
    filter.u.ClassGuid = kHidInterfaceClass;
    CmNotification handle = nullptr;
    if (cmRegister(&filter, &s, ConfigManagerCallback, &handle) != kCmSuccess || !handle) return false;
    s.cfgmgr32 = std::move(module);
    s.cmUnregister = cmUnregister;
    s.cmHandle = handle;
    s.mode = WatchState::Mode::ConfigManager;
    return true;
}

bool StartWindow(WatchState& s) {
    UniqueModule module(LoadSystemLibrary("user32.dll"));
    if (!module) return false;
    FARPROC found[sizeof(kUser32Names) / sizeof(kUser32Names[0])];
    for (size_t i = 0; i < sizeof(found) / sizeof(found[0]); ++i) {
        found[i] = Api().GetProcAddress(module.Get(), kUser32Names[i]);
        if (!found[i]) return false;
    }
    static_assert(sizeof(User32) == sizeof(found), "User32 holds only the functions");
    memcpy(&s.user32, found, sizeof(found));
    s.ready.Reset(Api().CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s.ready) return false;
    s.settled = false;
    s.registered = false;
    s.window = nullptr;
    uintptr_t thread = Api().BeginThreadEx(nullptr, 0, WindowThread, &s, 0, nullptr);
    if (!thread) {
        s.ready.Reset();
        return false;
    }
    s.thread.Reset(reinterpret_cast<HANDLE>(thread));
    // A failed signal or wait costs a retry, never a hang: settled is the word.
    HANDLE waits[2] = {s.ready.Get(), s.thread.Get()};
    while (!s.settled) Api().WaitForMultipleObjects(2, waits, FALSE, kRetryMs);
    s.ready.Reset();
    s.user32Module = std::move(module);
    s.mode = WatchState::Mode::Window;
    if (s.registered) return true;
    s.stopping = true;
    return false;
}

void StopWindow(WatchState& s) {
    if (s.registered) {
        // Posted again if it is lost or the wait fails; a spare one is harmless.
        do {
            s.user32.PostMessageW(s.window, kQuitMessage, 0, 0);
        } while (Api().WaitForSingleObject(s.thread.Get(), kRetryMs) != WAIT_OBJECT_0);
    } else {
        while (Api().WaitForSingleObject(s.thread.Get(), INFINITE) != WAIT_OBJECT_0) Api().Sleep(kRetryMs);
    }
    s.thread.Reset();
    s.user32Module.Reset();
    s.user32 = User32();
}

}  // namespace

InterfaceWatch::InterfaceWatch() : m_state(new (std::nothrow) WatchState) {}

InterfaceWatch::~InterfaceWatch() {
    Stop();
    delete m_state;
}

bool InterfaceWatch::Start(HANDLE changed) {
    if (!m_state || !changed) return false;
    Stop();
    WatchState& s = *m_state;
    s.changed = changed;
    s.stopping = false;
    bool absent = false;
    if (StartConfigManager(s, &absent)) return true;
    if (absent && StartWindow(s)) return true;
    Stop();
    return false;
}

void InterfaceWatch::Stop() {
    if (!m_state) return;
    WatchState& s = *m_state;
    s.stopping = true;
    if (s.mode == WatchState::Mode::ConfigManager) {
        // Waits for callbacks under way to return.
        s.cmUnregister(s.cmHandle);
        s.cmHandle = nullptr;
        s.cmUnregister = nullptr;
        s.cfgmgr32.Reset();
    } else if (s.mode == WatchState::Mode::Window) {
        StopWindow(s);
    }
    s.mode = WatchState::Mode::None;
    s.changed = nullptr;
}

}  // namespace hid
}  // namespace qm
