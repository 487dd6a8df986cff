/*
 * Turns the system's resume notifications into a set event. Start tries user32's registration
 * first and powrprof's second, and keeps the registration, its matching unregister function and
 * the module both depend on. Callback then runs on a system thread and shares two atomics with
 * Stop, a stopping flag and a count of callbacks under way, by which Stop waits until none is
 * left.
 */
#include "support/power_watch.h"

#include "support/diag_trace.h"
#include "support/platform.h"

namespace qm {
namespace {

const DWORD kNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK
const ULONG kResumeAutomatic = 0x12;  // PBT_APMRESUMEAUTOMATIC
const ULONG kResumeSuspend = 0x07;    // PBT_APMRESUMESUSPEND

// The two libraries differ: user32 takes the recipient first and returns the registration, null on
// failure; powrprof takes the flags first, returns an error code and hands the registration out
// through a pointer.
typedef void*(WINAPI* RegisterUser32Fn)(HANDLE recipient, DWORD flags);
typedef BOOL(WINAPI* UnregisterUser32Fn)(void* registration);
typedef DWORD(WINAPI* RegisterPowrprofFn)(DWORD flags, HANDLE recipient, void** registration);
typedef DWORD(WINAPI* UnregisterPowrprofFn)(void* registration);

template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(Api().GetProcAddress(module, name)));
}

}  // namespace

ULONG CALLBACK PowerWatch::Callback(PVOID context, ULONG type, PVOID) {
    PowerWatch* self = static_cast<PowerWatch*>(context);
    if (!self) return ERROR_SUCCESS;
    // Counted before the flag is read, while Stop sets the flag before it reads the count: either
    // this callback sees the flag and leaves the event alone, or Stop sees the count and waits.
    ++self->m_inFlight;
    // One wake can bring both types, so the event may be set twice for a single resume.
    if (!self->m_stopping && (type == kResumeAutomatic || type == kResumeSuspend)) Api().SetEvent(self->m_resumed);
    --self->m_inFlight;
    return ERROR_SUCCESS;
}

bool PowerWatch::Start(HANDLE resumed) {
    Stop();
    // The event, flag and context are in place before registering, since a callback may come as
    // soon as the registration exists.
    m_resumed = resumed;
    m_stopping = false;
    m_subscribe.callback = &PowerWatch::Callback;
    m_subscribe.context = this;
    if (StartUser32() || StartPowrprof()) return true;
    DiagTrace("power watch: no suspend/resume notification on this system; a resume is not seen");
    return false;
}

bool PowerWatch::StartUser32() {
    UniqueModule module(LoadSystemLibrary("user32.dll"));
    if (!module) return false;
    RegisterUser32Fn registerFn = Lookup<RegisterUser32Fn>(module.Get(), "RegisterSuspendResumeNotification");
    UnregisterUser32Fn unregisterFn = Lookup<UnregisterUser32Fn>(module.Get(), "UnregisterSuspendResumeNotification");
    // Without the unregister function nothing is registered, as Stop could not undo it.
    if (!registerFn || !unregisterFn) return false;
    void* registration = registerFn(&m_subscribe, kNotifyCallback);
    if (!registration) {
        DiagTraceError(GetLastError(), "power watch: RegisterSuspendResumeNotification failed");
        return false;
    }
    m_module = std::move(module);
    m_registration = registration;
    m_unregisterUser32 = unregisterFn;
    return true;
}

bool PowerWatch::StartPowrprof() {
    UniqueModule module(LoadSystemLibrary("powrprof.dll"));
    if (!module) return false;
    RegisterPowrprofFn registerFn = Lookup<RegisterPowrprofFn>(module.Get(), "PowerRegisterSuspendResumeNotification");
    UnregisterPowrprofFn unregisterFn =
        Lookup<UnregisterPowrprofFn>(module.Get(), "PowerUnregisterSuspendResumeNotification");
    if (!registerFn || !unregisterFn) return false;
    void* registration = nullptr;
    const DWORD status = registerFn(kNotifyCallback, &m_subscribe, &registration);
    // A null registration counts as failure, because Stop and Registered take null to mean that
    // nothing is registered.
    if (status != ERROR_SUCCESS || !registration) {
        DiagTraceError(status, "power watch: PowerRegisterSuspendResumeNotification failed");
        return false;
    }
    m_module = std::move(module);
    m_registration = registration;
    m_unregisterPowrprof = unregisterFn;
    return true;
}

void PowerWatch::Stop() {
    if (!m_registration) return;
    m_stopping = true;
    if (m_unregisterUser32) m_unregisterUser32(m_registration);
    else if (m_unregisterPowrprof) m_unregisterPowrprof(m_registration);
    // The system waits for a callback under way; this is for one that it
    // let start as the registration went.
    while (m_inFlight) Api().Sleep(1);
    m_registration = nullptr;
    m_unregisterUser32 = nullptr;
    m_unregisterPowrprof = nullptr;
    // Released last: the unregister function called above lies in this module.
    m_module.Reset();
}

}  // namespace qm
