// A condition variable over a critical section: the system's own where
// kernel32 has it, else an event, a lock and a waiter count.
#ifndef QMHOST_SUPPORT_CONDITION_VARIABLE_H
#define QMHOST_SUPPORT_CONDITION_VARIABLE_H

#include <windows.h>

#include "support/owners.h"

namespace qm {

class ConditionVariable {
public:
    // How long BackOff keeps a caller away after a failed Wait: the reader's
    // pass.
    static constexpr DWORD kBackOffMs = 100;

    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // lock is held by the caller, released while it sleeps and held again on
    // return. A return is no proof of a notify: re-check the condition. False
    // when waiting failed (then it may fail at once every time: see BackOff).
    bool Wait(CRITICAL_SECTION* lock);
    // Wakes one thread inside Wait; with none inside, nothing is left pending.
    void NotifyOne();

    // For a caller whose Wait returned false: releases lock, sleeps kBackOffMs
    // and takes lock again, so a broken wait costs a pass, not a processor.
    static void BackOff(CRITICAL_SECTION* lock);

    bool IsNative() const { return native != 0; }

private:
    typedef void(WINAPI* InitFn)(PCONDITION_VARIABLE);
    typedef void(WINAPI* WakeFn)(PCONDITION_VARIABLE);
    typedef BOOL(WINAPI* SleepFn)(PCONDITION_VARIABLE, PCRITICAL_SECTION, DWORD);

    struct NativeForm {
        CONDITION_VARIABLE variable;
        WakeFn wake;
        SleepFn sleep;
    };
    struct FallbackForm {
        UniqueHandle signalEvent;
        CriticalSection waitersLock;
        int waiters = 0;
    };

    int native = 0;
    // The forms never exist side by side; the constructor builds one in place
    // and the destructor ends that one.
    union {
        NativeForm nativeForm;
        FallbackForm fallback;
    };
};

}  // namespace qm

#endif  // QMHOST_SUPPORT_CONDITION_VARIABLE_H
