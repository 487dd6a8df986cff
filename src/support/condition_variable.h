// A condition variable over a critical section: the system's own where
// kernel32 has it, else an event, a lock and a waiter count.
#ifndef QMHOST_SUPPORT_CONDITION_VARIABLE_H
#define QMHOST_SUPPORT_CONDITION_VARIABLE_H

#include <windows.h>

namespace qm {

class ConditionVariable {
public:
    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // lock is held by the caller, released while it sleeps and held again on
    // return. A return is no proof of a notify: re-check the condition. False
    // when waiting failed.
    bool Wait(CRITICAL_SECTION* lock);
    // Wakes one thread inside Wait; with none inside, nothing is left pending.
    void NotifyOne();

    bool IsNative() const { return native != 0; }

private:
    typedef void(WINAPI* WakeFn)(PCONDITION_VARIABLE);
    typedef BOOL(WINAPI* SleepFn)(PCONDITION_VARIABLE, PCRITICAL_SECTION, DWORD);

    int native = 0;
    union {
        struct {
            CONDITION_VARIABLE variable;
            WakeFn wake;
            SleepFn sleep;
        } nativeForm;
        struct {
            HANDLE signalEvent;
            CRITICAL_SECTION waitersLock;
            int waiters;
        } fallback;
    };
};

}  // namespace qm

#endif  // QMHOST_SUPPORT_CONDITION_VARIABLE_H
