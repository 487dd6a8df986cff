#include "hid/interface_watch.h"

#include <dbt.h>
#include <string.h>

#include <atomic>
#include <new>
#include <utility>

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

// One interface the owner holds, and its handle's registration.
struct SlotState {
    WatchState* owner = nullptr;
    MallocPtr<char> path;     // null: nothing held
    bool suspended = false;   // closed for a query-remove
    unsigned events = 0;      // for Take
    UniqueHandle answered;    // manual reset; clear while a query-remove waits for the owner
    CmNotification cmHandle = nullptr;
    HDEVNOTIFY windowHandle = nullptr;
};

struct WatchState {
    enum class Mode { None, ConfigManager, Window };
    // Read by the owner's reader while Stop on another thread clears it.
    std::atomic<Mode> mode{Mode::None};
    HANDLE changed = nullptr;
    std::atomic<bool> stopping{false};
    unsigned short vendorId = 0;

    // Between the notifying thread and the owner's: the slots and the arrival.
    CriticalSection lock;
    // Between the owner's reader and Stop on another thread: a registration
    // under way is finished before Stop takes the registrations down. Taken
    // before `lock`; no notification callback takes it.
    CriticalSection ownerLock;
    bool arrival = false;
    SlotState slots[InterfaceWatch::kSlots];
    // The last removals of interfaces no slot held, numbered: one opened
    // just before its slot held it may have gone in that moment.
    static const unsigned long kRecentRemovals = 4;
    unsigned long removals = 0;
    MallocPtr<char> recent[kRecentRemovals];

    // The configuration manager's registration.
    UniqueModule cfgmgr32;
    CmRegisterNotificationFn cmRegister = nullptr;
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

// How long the system's query-remove waits for the owner to close the
// handle; past it the handle stays open and the system vetoes the removal.
const DWORD kQueryRemoveWaitMs = 3000;

// A held path against a notification's link: the system gives the link in
// its own letter case.
bool SamePath(const char* path, const wchar_t* link) {
    for (;; ++path, ++link) {
        const wchar_t a = static_cast<unsigned char>(*path), b = *link;
        const wchar_t la = a >= 'A' && a <= 'Z' ? a | 0x20 : a, lb = b >= 'A' && b <= 'Z' ? b | 0x20 : b;
        if (la != lb) return false;
        if (!a) return true;
    }
}

// With watch.lock held: a removal that no slot held, kept in narrow form
// (interface paths are ASCII) for a slot that takes the path a moment later.
void Remember(WatchState& watch, const wchar_t* link) {
    size_t length = 0;
    while (link[length]) ++length;
    MallocPtr<char> copy(static_cast<char*>(malloc(length + 1)));
    if (copy) {
        for (size_t i = 0; i <= length; ++i) copy.Get()[i] = static_cast<char>(link[i]);
    }
    ++watch.removals;
    watch.recent[watch.removals % WatchState::kRecentRemovals] = std::move(copy);
}

// With watch.lock held: whether `path` may have gone since `since`. Removals
// that are no longer remembered count as its own.
bool GoneSince(const WatchState& watch, const char* path, unsigned long since) {
    const unsigned long count = watch.removals - since;
    if (!count) return false;
    if (count > WatchState::kRecentRemovals) return true;
    for (unsigned long n = since + 1; n != watch.removals + 1; ++n) {
        const char* gone = watch.recent[n % WatchState::kRecentRemovals].Get();
        if (!gone || _stricmp(gone, path) == 0) return true;
    }
    return false;
}

// A device interface came (arrival) or went. Decided from the link alone.
void OnInterface(WatchState& watch, bool arrival, const wchar_t* link) {
    if (watch.stopping) return;
    bool wake = false;
    {
        ScopedLock guard(watch.lock);
        if (arrival) {
            const int named = link ? NamedVendor(link) : -1;
            wake = !watch.vendorId || named < 0 || named == watch.vendorId;
            if (wake) watch.arrival = true;
        } else if (link) {
            for (SlotState& slot : watch.slots) {
                if (!slot.path || !SamePath(slot.path.Get(), link)) continue;
                slot.events |= InterfaceWatch::kGone;
                wake = true;
            }
            if (!wake) Remember(watch, link);
        }
    }
    if (wake) Api().SetEvent(watch.changed);
}

// An event of a held handle. A query-remove waits (bounded) until the owner
// has closed the handle: the system counts the handles open when the answer
// comes. The answer is always yes; a handle left open vetoes by itself.
void OnHandle(SlotState& slot, unsigned event) {
    WatchState& watch = *slot.owner;
    if (watch.stopping) return;
    bool wait = false;
    {
        ScopedLock guard(watch.lock);
        if (!slot.path) return;
        slot.events |= event;
        if (event == InterfaceWatch::kQueryRemove && !slot.suspended) {
            Api().ResetEvent(slot.answered.Get());
            wait = true;
        }
    }
    Api().SetEvent(watch.changed);
    if (wait) Api().WaitForSingleObject(slot.answered.Get(), kQueryRemoveWaitMs);
}

// Lock held. Lets a query-remove waiting on the slot return.
void Answer(SlotState& slot) {
    if (slot.answered) Api().SetEvent(slot.answered.Get());
}

unsigned HandleEvent(WPARAM wParam) {
    switch (wParam) {
    case DBT_DEVICEQUERYREMOVE: return InterfaceWatch::kQueryRemove;
    case DBT_DEVICEQUERYREMOVEFAILED: return InterfaceWatch::kQueryRemoveFailed;
    case DBT_DEVICEREMOVEPENDING:
    case DBT_DEVICEREMOVECOMPLETE: return InterfaceWatch::kGone;
    default: return 0;
    }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WatchState* watch = t_watch;
    const DEV_BROADCAST_HDR* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (message == WM_DEVICECHANGE && watch && header) {
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
            (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
            const DEV_BROADCAST_DEVICEINTERFACE_W* d = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
            if (IsEqualGUID(d->dbcc_classguid, kHidInterfaceClass))
                OnInterface(*watch, wParam == DBT_DEVICEARRIVAL, d->dbcc_name);
            return TRUE;
        }
        const unsigned event = HandleEvent(wParam);
        if (header->dbch_devicetype == DBT_DEVTYP_HANDLE && event) {
            const DEV_BROADCAST_HANDLE* h = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(header);
            SlotState* slot = nullptr;
            {
                ScopedLock guard(watch->lock);
                for (SlotState& candidate : watch->slots) {
                    if (candidate.windowHandle && candidate.windowHandle == h->dbch_hdevnotify) slot = &candidate;
                }
            }
            if (slot) OnHandle(*slot, event);
            return TRUE;
        }
    }
    return watch ? watch->user32.DefWindowProcW(window, message, wParam, lParam) : 0;
}

DWORD CALLBACK ConfigManagerCallback(CmNotification, void* context, DWORD action, CmNotifyEventData* data,
                                     DWORD size) {
    WatchState* watch = static_cast<WatchState*>(context);
    if (action != kCmInterfaceArrival && action != kCmInterfaceRemoval) return ERROR_SUCCESS;
    const bool named = data && size > sizeof(CmNotifyEventData) && data->FilterType == kCmFilterInterface;
    OnInterface(*watch, action == kCmInterfaceArrival, named ? data->SymbolicLink : nullptr);
    return ERROR_SUCCESS;
}

DWORD CALLBACK ConfigManagerHandleCallback(CmNotification, void* context, DWORD action, CmNotifyEventData*,
                                           DWORD) {
    SlotState* slot = static_cast<SlotState*>(context);
    const unsigned event = action == kCmQueryRemove          ? InterfaceWatch::kQueryRemove
                           : action == kCmQueryRemoveFailed  ? InterfaceWatch::kQueryRemoveFailed
                           : action == kCmRemovePending || action == kCmRemoveComplete ? InterfaceWatch::kGone
                                                                                       : 0u;
    if (event) OnHandle(*slot, event);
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
    s.cmRegister = cmRegister;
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

// The owner's thread. A registration that fails leaves the slot without
// handle events: the removal still comes as the interface's.
void RegisterHandle(WatchState& s, SlotState& slot, HANDLE file) {
    if (!file || s.stopping) return;
    if (s.mode == WatchState::Mode::ConfigManager) {
        CmNotifyFilter filter;
        memset(&filter, 0, sizeof(filter));
        filter.cbSize = sizeof(filter);
        filter.FilterType = kCmFilterHandle;
        filter.u.hTarget = file;
        CmNotification handle = nullptr;
        if (s.cmRegister(&filter, &slot, ConfigManagerHandleCallback, &handle) != kCmSuccess) handle = nullptr;
        ScopedLock guard(s.lock);
        slot.cmHandle = handle;
    } else if (s.mode == WatchState::Mode::Window && s.registered) {
        DEV_BROADCAST_HANDLE filter = {};
        filter.dbch_size = sizeof(filter);
        filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
        filter.dbch_handle = file;
        HDEVNOTIFY handle = s.user32.RegisterDeviceNotificationW(s.window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        ScopedLock guard(s.lock);
        slot.windowHandle = handle;
    }
}

// With no lock held: unregistering waits for the slot's callbacks under way,
// and a query-remove among them has been answered before.
void UnregisterHandle(WatchState& s, SlotState& slot) {
    CmNotification cm;
    HDEVNOTIFY window;
    {
        ScopedLock guard(s.lock);
        cm = std::exchange(slot.cmHandle, nullptr);
        window = std::exchange(slot.windowHandle, nullptr);
    }
    if (cm) s.cmUnregister(cm);
    if (window) s.user32.UnregisterDeviceNotification(window);
}

void ReleaseSlot(WatchState& s, SlotState& slot) {
    {
        ScopedLock guard(s.lock);
        slot.path = MallocPtr<char>();
        slot.suspended = false;
        slot.events = 0;
        Answer(slot);
    }
    UnregisterHandle(s, slot);
}

bool Watching(const WatchState* s) { return s && s->mode != WatchState::Mode::None && !s->stopping; }

}  // namespace

InterfaceWatch::InterfaceWatch() : m_state(new (std::nothrow) WatchState) {
    if (!m_state) return;
    for (SlotState& slot : m_state->slots) slot.owner = m_state;
}

InterfaceWatch::~InterfaceWatch() {
    Stop();
    delete m_state;
}

bool InterfaceWatch::Start(HANDLE changed, unsigned short vendorId) {
    if (!m_state || !changed) return false;
    Stop();
    WatchState& s = *m_state;
    s.changed = changed;
    s.vendorId = vendorId;
    s.arrival = false;
    s.stopping = false;
    for (SlotState& slot : s.slots) slot.answered.Reset(Api().CreateEventW(nullptr, TRUE, TRUE, nullptr));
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
    ScopedLock owner(s.ownerLock);
    // First the handles' registrations: the window they name goes next.
    for (SlotState& slot : s.slots) ReleaseSlot(s, slot);
    if (s.mode == WatchState::Mode::ConfigManager) {
        // Waits for callbacks under way to return.
        s.cmUnregister(s.cmHandle);
        s.cmHandle = nullptr;
        s.cmRegister = nullptr;
        s.cmUnregister = nullptr;
        s.cfgmgr32.Reset();
    } else if (s.mode == WatchState::Mode::Window) {
        StopWindow(s);
    }
    for (SlotState& slot : s.slots) slot.answered.Reset();
    s.mode = WatchState::Mode::None;
    s.changed = nullptr;
}

void InterfaceWatch::Hold(int slot, const char* path, HANDLE file, unsigned long since) {
    if (!m_state) return;
    WatchState& s = *m_state;
    ScopedLock owner(s.ownerLock);
    if (!Watching(m_state) || slot < 0 || slot >= kSlots || !path) return;
    SlotState& held = s.slots[slot];
    UnregisterHandle(s, held);
    MallocPtr<char> copy = CopyString(path);
    bool gone;
    {
        ScopedLock guard(s.lock);
        held.path = std::move(copy);
        held.suspended = false;
        gone = since && GoneSince(s, path, since - 1);
        held.events = gone ? static_cast<unsigned>(InterfaceWatch::kGone) : 0u;
        Answer(held);
    }
    RegisterHandle(s, held, file);
    if (gone) Api().SetEvent(s.changed);
}

unsigned long InterfaceWatch::Mark() const {
    if (!Watching(m_state)) return 0;
    ScopedLock guard(m_state->lock);
    // 0 means "no mark": a watch that has seen no removal yet starts at 1.
    return m_state->removals + 1;
}

bool InterfaceWatch::RemovedSince(const char* path, unsigned long since) const {
    if (!Watching(m_state) || !path || !since) return false;
    ScopedLock guard(m_state->lock);
    return GoneSince(*m_state, path, since - 1);
}

void InterfaceWatch::Closed(int slot) {
    if (!Watching(m_state) || slot < 0 || slot >= kSlots) return;
    ScopedLock guard(m_state->lock);
    SlotState& held = m_state->slots[slot];
    if (held.path) held.suspended = true;
    Answer(held);
}

void InterfaceWatch::Release(int slot) {
    if (!m_state) return;
    ScopedLock owner(m_state->ownerLock);
    if (!Watching(m_state) || slot < 0 || slot >= kSlots) return;
    ReleaseSlot(*m_state, m_state->slots[slot]);
}

unsigned InterfaceWatch::Take(int slot) {
    if (!Watching(m_state) || slot < 0 || slot >= kSlots) return 0;
    ScopedLock guard(m_state->lock);
    return std::exchange(m_state->slots[slot].events, 0u);
}

bool InterfaceWatch::Suspended(int slot) const {
    if (!Watching(m_state) || slot < 0 || slot >= kSlots) return false;
    ScopedLock guard(m_state->lock);
    return m_state->slots[slot].path && m_state->slots[slot].suspended;
}

MallocPtr<char> InterfaceWatch::Path(int slot) const {
    if (!Watching(m_state) || slot < 0 || slot >= kSlots) return MallocPtr<char>();
    ScopedLock guard(m_state->lock);
    const char* held = m_state->slots[slot].path.Get();
    return held ? CopyString(held) : MallocPtr<char>();
}

bool InterfaceWatch::TakeArrival() {
    if (!Watching(m_state)) return true;
    ScopedLock guard(m_state->lock);
    return std::exchange(m_state->arrival, false);
}

void InterfaceWatch::MarkArrival() {
    if (!m_state) return;
    ScopedLock guard(m_state->lock);
    m_state->arrival = true;
}

}  // namespace hid
}  // namespace qm
