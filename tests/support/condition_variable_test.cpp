#include "support/condition_variable.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform_patch.h"

namespace {

// Polls pred every millisecond; false after a limit long enough that only a
// hang reaches it.
bool WaitUntil(const std::function<bool()>& pred, DWORD limitMs = 10000) {
    for (DWORD waited = 0; waited < limitMs; ++waited) {
        if (pred()) return true;
        Sleep(1);
    }
    return pred();
}

// True when another thread can take lock right now.
bool FreeForOthers(qm::CriticalSection& lock) {
    bool taken = false;
    std::thread other([&] {
        if (TryEnterCriticalSection(lock.Native())) {
            taken = true;
            lock.Leave();
        }
    });
    other.join();
    return taken;
}

// The kernel32 that a test shows the constructor. A null missing name means
// all four functions are there.
struct Kernel32View {
    static Kernel32View* current;
    bool present = true;
    const char* missing = nullptr;
    bool failSleep = false;
    bool failEvent = false;
    std::vector<std::wstring> modulesAsked;
    int loads = 0;

    static HMODULE WINAPI GetModule(LPCWSTR name) {
        current->modulesAsked.push_back(name ? name : L"");
        return current->present ? qm::RealPlatform().GetModuleHandleW(name) : nullptr;
    }
    static FARPROC WINAPI GetProc(HMODULE module, LPCSTR name) {
        if (current->missing && strcmp(name, current->missing) == 0) return nullptr;
        if (current->failSleep && strcmp(name, "SleepConditionVariableCS") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FailingSleep));
        }
        return qm::RealPlatform().GetProcAddress(module, name);
    }
    static HMODULE WINAPI Load(LPCSTR) {
        ++current->loads;
        return nullptr;
    }
    static HANDLE WINAPI CreateEvent(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
        if (current->failEvent) return nullptr;
        return qm::RealPlatform().CreateEventW(sa, manual, initial, name);
    }
    static BOOL WINAPI FailingSleep(PCONDITION_VARIABLE, PCRITICAL_SECTION, DWORD) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    // A variable built while this view is in force.
    std::unique_ptr<qm::ConditionVariable> Build() {
        qmtest::ScopedPlatformPatch patch;
        current = this;
        patch->GetModuleHandleW = &GetModule;
        patch->GetProcAddress = &GetProc;
        patch->LoadLibraryA = &Load;
        patch->CreateEventW = &CreateEvent;
        std::unique_ptr<qm::ConditionVariable> variable(new qm::ConditionVariable);
        current = nullptr;
        return variable;
    }
};
Kernel32View* Kernel32View::current = nullptr;

struct SelectionCase {
    const char* name;
    bool present;
    const char* missing;
    bool native;
};

const SelectionCase kSelectionCases[] = {
    {"AllFour", true, nullptr, true},
    {"NoInitialize", true, "InitializeConditionVariable", false},
    {"NoWake", true, "WakeConditionVariable", false},
    {"NoWakeAll", true, "WakeAllConditionVariable", false},
    {"NoSleep", true, "SleepConditionVariableCS", false},
    {"NoKernel32Handle", false, nullptr, false},
};

class ConditionVariableSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(ConditionVariableSelection, NativeOnlyWithAllFourInTheLoadedKernel32) {
    const SelectionCase& c = GetParam();
    Kernel32View view;
    view.present = c.present;
    view.missing = c.missing;
    std::unique_ptr<qm::ConditionVariable> variable = view.Build();
    EXPECT_EQ(variable->IsNative(), c.native);
    EXPECT_EQ(view.loads, 0);
    ASSERT_EQ(view.modulesAsked.size(), 1u);
    EXPECT_EQ(_wcsicmp(view.modulesAsked[0].c_str(), L"kernel32.dll"), 0);
}

INSTANTIATE_TEST_SUITE_P(Kernel32, ConditionVariableSelection, ::testing::ValuesIn(kSelectionCases),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

enum class Form { Native, Fallback };

// Lets the fallback's waiter be held between releasing the caller's lock and
// its wait on the event: the window a notifier must not fall into.
struct EventWaitHook {
    static std::function<void()>* before;
    static DWORD WINAPI Wait(HANDLE h, DWORD ms) {
        if (before && *before) {
            std::function<void()> hook = *before;
            *before = nullptr;
            hook();
        }
        // Capped so a lost wake-up fails the test instead of hanging it.
        return qm::RealPlatform().WaitForSingleObject(h, ms > 10000 ? 10000 : ms);
    }
};
std::function<void()>* EventWaitHook::before = nullptr;

class ConditionVariableTest : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        m_view.missing = GetParam() == Form::Native ? nullptr : "WakeAllConditionVariable";
        m_variable = m_view.Build();
        ASSERT_EQ(m_variable->IsNative(), GetParam() == Form::Native);
        EventWaitHook::before = &m_beforeEventWait;
        m_patch->WaitForSingleObject = &EventWaitHook::Wait;
    }
    void TearDown() override { EventWaitHook::before = nullptr; }

    // Waits until `waiting` threads are inside Wait: each raised `entered`
    // under the lock and only Wait releases it.
    bool AllInside(const std::atomic<int>& entered, int waiting) {
        return WaitUntil([&] {
            qm::ScopedLock hold(m_lock);
            return entered == waiting;
        });
    }

    qmtest::ScopedPlatformPatch m_patch;
    Kernel32View m_view;
    std::unique_ptr<qm::ConditionVariable> m_variable;
    std::function<void()> m_beforeEventWait;
    qm::CriticalSection m_lock;
};

// The system's variable may wake a waiter at any time (documented spurious
// wake-ups), so of it only what a predicate loop relies on is asserted: the
// waiter leaves its loop once the condition holds and not before. The
// fallback wakes only on a notify; that it leaves no notify pending is its
// own guarantee.
TEST_P(ConditionVariableTest, NotifyWithNoWaiterLeavesNothingPending) {
    m_variable->NotifyOne();
    m_variable->NotifyOne();
    bool ready = false;
    std::atomic<int> entered{0}, wakes{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        qm::ScopedLock hold(m_lock);
        ++entered;
        while (!ready) {
            m_variable->Wait(m_lock.Native());
            ++wakes;
        }
        done = true;
    });
    ASSERT_TRUE(AllInside(entered, 1));
    Sleep(100);
    EXPECT_FALSE(done) << "left its loop with the condition false";
    if (GetParam() == Form::Fallback) {
        EXPECT_EQ(wakes, 0) << "an earlier notify was left pending";
    }
    {
        qm::ScopedLock hold(m_lock);
        ready = true;
    }
    m_variable->NotifyOne();
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    waiter.join();
}

// The notify lands after Wait released the lock and before the waiter sleeps.
TEST_P(ConditionVariableTest, NotifyBetweenReleaseAndSleepIsNotMissed) {
    bool ready = false;
    std::atomic<bool> notified{false};
    std::atomic<bool> waiterHoldsLock{false};
    // The notifier waits for the lock; the moment Wait releases it, it
    // changes the condition and notifies, while the waiter is held off its
    // event wait until the notify is done.
    m_beforeEventWait = [&] { WaitUntil([&] { return notified.load(); }); };
    bool allWaitsTrue = true;
    std::thread waiter([&] {
        qm::ScopedLock hold(m_lock);
        waiterHoldsLock = true;
        while (!ready) {
            if (!m_variable->Wait(m_lock.Native())) {
                allWaitsTrue = false;
                break;
            }
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return waiterHoldsLock.load(); }));
    {
        qm::ScopedLock hold(m_lock);
        ready = true;
    }
    m_variable->NotifyOne();
    notified = true;
    waiter.join();
    EXPECT_TRUE(allWaitsTrue) << "the notify was lost";
    EXPECT_TRUE(ready);
}

TEST_P(ConditionVariableTest, SpuriousWakeIsSurvivedByRechecking) {
    bool ready = false;
    std::atomic<int> entered{0}, wakes{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        qm::ScopedLock hold(m_lock);
        ++entered;
        while (!ready) {
            m_variable->Wait(m_lock.Native());
            ++wakes;
        }
        done = true;
    });
    ASSERT_TRUE(AllInside(entered, 1));
    // Notifies without a change: in the fallback the second may leave the
    // event set, so a later Wait returns at once as well.
    m_variable->NotifyOne();
    m_variable->NotifyOne();
    ASSERT_TRUE(WaitUntil([&] {
        qm::ScopedLock hold(m_lock);
        return wakes >= 1;
    }));
    EXPECT_FALSE(done);
    {
        qm::ScopedLock hold(m_lock);
        ready = true;
    }
    m_variable->NotifyOne();
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    waiter.join();
}

// Each notify hands over one item: a waiter takes it, the other (woken or
// not) waits on; the fallback wakes exactly one.
TEST_P(ConditionVariableTest, OneNotifyWakesOneWaiter) {
    int items = 0;
    std::atomic<int> entered{0}, taken{0}, wakes{0};
    auto takeOne = [&] {
        qm::ScopedLock hold(m_lock);
        ++entered;
        while (items == 0) {
            m_variable->Wait(m_lock.Native());
            ++wakes;
        }
        --items;
        ++taken;
    };
    std::thread first(takeOne), second(takeOne);
    ASSERT_TRUE(AllInside(entered, 2));
    {
        qm::ScopedLock hold(m_lock);
        ++items;
    }
    m_variable->NotifyOne();
    EXPECT_TRUE(WaitUntil([&] { return taken >= 1; }));
    Sleep(100);
    EXPECT_EQ(taken, 1) << "one item, taken once";
    if (GetParam() == Form::Fallback) {
        EXPECT_EQ(wakes, 1);
    }
    {
        qm::ScopedLock hold(m_lock);
        ++items;
    }
    m_variable->NotifyOne();
    EXPECT_TRUE(WaitUntil([&] { return taken == 2; }));
    first.join();
    second.join();
}

TEST_P(ConditionVariableTest, SeveralProducersLoseNoItem) {
    const int kProducers = 4, kItems = 5000;
    std::deque<int> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                {
                    qm::ScopedLock hold(m_lock);
                    queue.push_back(p * kItems + i);
                }
                m_variable->NotifyOne();  // outside the lock, as the stacks do
            }
        });
    }
    std::vector<bool> seen(kProducers * kItems, false);
    int received = 0;
    {
        qm::ScopedLock hold(m_lock);
        while (received < kProducers * kItems) {
            while (queue.empty()) m_variable->Wait(m_lock.Native());
            seen[queue.front()] = true;
            queue.pop_front();
            ++received;
        }
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kProducers * kItems);
}

INSTANTIATE_TEST_SUITE_P(Forms, ConditionVariableTest, ::testing::Values(Form::Native, Form::Fallback),
                         [](const ::testing::TestParamInfo<Form>& info) {
                             return info.param == Form::Native ? "Native" : "Fallback";
                         });

// A broken variable of each form: the native sleep fails, or the fallback's
// event could not be made.
class BrokenConditionVariable : public ::testing::TestWithParam<Form> {
protected:
    static DWORD s_sleptMs;
    static qm::CriticalSection* s_lock;
    static bool s_freeWhileAsleep;
    static void WINAPI RecordSleep(DWORD ms) {
        s_sleptMs += ms;
        s_freeWhileAsleep = FreeForOthers(*s_lock);
    }
};
DWORD BrokenConditionVariable::s_sleptMs = 0;
qm::CriticalSection* BrokenConditionVariable::s_lock = nullptr;
bool BrokenConditionVariable::s_freeWhileAsleep = false;

TEST_P(BrokenConditionVariable, WaitFailsWithTheLockHeldAndBackOffSleepsWithItFree) {
    Kernel32View view;
    if (GetParam() == Form::Native) {
        view.failSleep = true;
    } else {
        view.missing = "SleepConditionVariableCS";
        view.failEvent = true;
    }
    std::unique_ptr<qm::ConditionVariable> variable = view.Build();
    ASSERT_EQ(variable->IsNative(), GetParam() == Form::Native);

    qm::CriticalSection lock;
    qmtest::ScopedPlatformPatch patch;
    s_lock = &lock;
    s_sleptMs = 0;
    s_freeWhileAsleep = false;
    patch->Sleep = &RecordSleep;

    qm::ScopedLock hold(lock);
    EXPECT_FALSE(variable->Wait(lock.Native()));
    EXPECT_FALSE(FreeForOthers(lock)) << "Wait returned without the lock";
    variable->NotifyOne();  // harmless on a broken variable
    EXPECT_EQ(s_sleptMs, 0u) << "Wait itself must not sleep";

    qm::ConditionVariable::BackOff(lock.Native());
    EXPECT_EQ(s_sleptMs, qm::ConditionVariable::kBackOffMs);
    EXPECT_TRUE(s_freeWhileAsleep) << "BackOff slept holding the lock";
    EXPECT_FALSE(FreeForOthers(lock));
}

INSTANTIATE_TEST_SUITE_P(Forms, BrokenConditionVariable, ::testing::Values(Form::Native, Form::Fallback),
                         [](const ::testing::TestParamInfo<Form>& info) {
                             return info.param == Form::Native ? "Native" : "Fallback";
                         });

}  // namespace
