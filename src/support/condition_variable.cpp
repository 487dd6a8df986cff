#include "support/condition_variable.h"

#include <new>

#include "support/platform.h"

namespace qm {
namespace {

template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(Api().GetProcAddress(module, name)));
}

}  // namespace

ConditionVariable::ConditionVariable() {
    native = 0;
    // Only look in the kernel32 already loaded: a system without the
    // functions gets the fallback, never a load.
    HMODULE kernel32 = Api().GetModuleHandleW(L"kernel32.dll");
    InitFn init = nullptr;
    WakeFn wake = nullptr;
    WakeFn wakeAll = nullptr;
    SleepFn sleep = nullptr;
    if (kernel32) {
        init = Lookup<InitFn>(kernel32, "InitializeConditionVariable");
        wake = Lookup<WakeFn>(kernel32, "WakeConditionVariable");
        wakeAll = Lookup<WakeFn>(kernel32, "WakeAllConditionVariable");
        sleep = Lookup<SleepFn>(kernel32, "SleepConditionVariableCS");
    }
    if (init && wake && wakeAll && sleep) {
        native = 1;
        new (&nativeForm) NativeForm();
        init(&nativeForm.variable);
        nativeForm.wake = wake;
        nativeForm.sleep = sleep;
        return;
    }
    new (&fallback) FallbackForm();
    fallback.signalEvent.Reset(Api().CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

ConditionVariable::~ConditionVariable() {
    if (native) {
        nativeForm.~NativeForm();
    } else {
        fallback.~FallbackForm();
    }
}

bool ConditionVariable::Wait(CRITICAL_SECTION* lock) {
    if (native) return nativeForm.sleep(&nativeForm.variable, lock, INFINITE) != FALSE;

    // Counted before the caller's lock is released: a notifier that changes
    // the condition under that lock always finds this waiter, and the event
    // it sets waits for the wait below even if that has not begun.
    {
        ScopedLock count(fallback.waitersLock);
        ++fallback.waiters;
    }
    LeaveCriticalSection(lock);
    bool woken = fallback.signalEvent &&
                 Api().WaitForSingleObject(fallback.signalEvent.Get(), INFINITE) == WAIT_OBJECT_0;
    {
        ScopedLock count(fallback.waitersLock);
        --fallback.waiters;
    }
    EnterCriticalSection(lock);
    return woken;
}

void ConditionVariable::NotifyOne() {
    if (native) {
        nativeForm.wake(&nativeForm.variable);
        return;
    }
    bool anyone;
    {
        ScopedLock count(fallback.waitersLock);
        anyone = fallback.waiters > 0;
    }
    if (anyone && fallback.signalEvent) Api().SetEvent(fallback.signalEvent.Get());
}

void ConditionVariable::BackOff(CRITICAL_SECTION* lock) {
    LeaveCriticalSection(lock);
    Api().Sleep(kBackOffMs);
    EnterCriticalSection(lock);
}

}  // namespace qm
