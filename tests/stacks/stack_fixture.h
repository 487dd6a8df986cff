// Shared by the stack tests: a sink that records device events, a probe into
// the stacks' state, and helpers that hand a report to a reader and wait
// until it has been handled.
#ifndef QMHOST_TESTS_STACKS_STACK_FIXTURE_H
#define QMHOST_TESTS_STACKS_STACK_FIXTURE_H

#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/fake_core_audio.h"
#include "sim/sim_bus.h"
#include "stacks/host_stack.h"
#include "stacks/jabra.h"
#include "stacks/logitech.h"
#include "stacks/revolabs.h"
#include "stacks/telephony.h"

namespace QM {

// Reads and sets the state that the slots don't show, under the lock that
// guards it.
struct StackProbe {
    template <typename S>
    static int CallState(S& s) {
        qm::ScopedLock lock(s.m_core.stateLock);
        return s.m_core.callState;
    }
    template <typename S>
    static void SetCallState(S& s, int callState) {
        qm::ScopedLock lock(s.m_core.stateLock);
        s.m_core.callState = callState;
        if (callState == CallRinging) s.m_core.lastButtons = 0;
    }
    template <typename S>
    static void SetMuteState(S& s, int muteState) {
        qm::ScopedLock lock(s.m_core.stateLock);
        s.m_core.muteState = muteState;
    }
    template <typename S>
    static void SetLastButtons(S& s, unsigned char flags) {
        qm::ScopedLock lock(s.m_core.stateLock);
        s.m_core.lastButtons = flags;
    }
    template <typename S>
    static unsigned char LastButtons(S& s) {
        qm::ScopedLock lock(s.m_core.stateLock);
        return s.m_core.lastButtons;
    }
    template <typename S>
    static bool WriterStopRequested(S& s) {
        qm::ScopedLock lock(s.m_core.queueLock);
        return s.m_core.commandStop;
    }
    // True when the command thread has nothing queued and no plan left to
    // write: what the stack was asked to show has been written.
    template <typename S>
    static bool CommandsDone(S& s) {
        qm::ScopedLock lock(s.m_core.queueLock);
        return !s.m_core.busy && !s.m_core.work.count;
    }
    // The same for a stack known by its interface only.
    static bool CommandsDone(IHostHidStack& s) {
        if (auto* j = dynamic_cast<CQMHostStackJabra*>(&s)) return CommandsDone(*j);
        if (auto* l = dynamic_cast<CQMHostStackLogitech*>(&s)) return CommandsDone(*l);
        if (auto* r = dynamic_cast<CQMHostStackRevolabs*>(&s)) return CommandsDone(*r);
        if (auto* t = dynamic_cast<CQMHostStackTelephony*>(&s)) return CommandsDone(*t);
        return true;
    }
    static bool BitmaskLeds(CQMHostStackLogitech& s) { return s.m_bitmaskLeds; }
    // The stack's reader and command threads that run (the record's view).
    template <typename S>
    static int ThreadsRunning(S& s) {
        return s.m_core.readerThread.Running() + s.m_core.commandThread.Running();
    }
    // Held by a test, the devices lock keeps the command thread before its
    // next step.
    template <typename S>
    static qm::CriticalSection& DevicesLock(S& s) {
        return s.m_core.devicesLock;
    }
    // The command thread has taken all that was queued and is writing it.
    template <typename S>
    static bool Writing(S& s) {
        qm::ScopedLock lock(s.m_core.queueLock);
        return s.m_core.busy && !s.m_core.work.count;
    }
    template <typename S>
    static void DoPendingWork(S& s) {
        s.DoPendingWork();
    }
    template <typename S>
    static void QueueWork(S& s, unsigned work) {
        StackMachinery::QueueWork(s, work);
    }
    template <typename S>
    static hid_device* TelephonyDevice(S& s) {
        return s.m_core.telephonyDevice;
    }
};

}  // namespace QM

namespace stacktest {

enum Event { MuteOn, MuteOff, Answer, HangUp, Arrived, Removed, Hold, Resume, Redial };

inline const char* EventName(Event e) {
    switch (e) {
    case MuteOn: return "OnMuteOn";
    case MuteOff: return "OnMuteOff";
    case Answer: return "OnAnswer";
    case HangUp: return "OnHangUp";
    case Arrived: return "OnDeviceChanged(true)";
    case Removed: return "OnDeviceChanged(false)";
    case Hold: return "OnHold";
    case Resume: return "OnResume";
    case Redial: return "OnRedial";
    }
    return "?";
}

// Records sink calls, and the thread each came on.
class RecordingSink : public QM::IHostStackSink {
public:
    void OnMuteOn() override { Add(MuteOn); }
    void OnMuteOff() override { Add(MuteOff); }
    void OnAnswer() override { Add(Answer); }
    void OnHangUp() override { Add(HangUp); }
    void OnDeviceChanged(bool present) override { Add(present ? Arrived : Removed); }
    void OnHold() override { Add(Hold); }
    void OnResume() override { Add(Resume); }
    void OnRedial() override { Add(Redial); }

    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<DWORD> Threads() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
        m_threads.clear();
    }
    bool WaitForEvents(size_t n, DWORD timeoutMs) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_events.size() >= n; });
    }

private:
    void Add(Event e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(e);
        m_threads.push_back(GetCurrentThreadId());
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<DWORD> m_threads;
};

const DWORD kWaitMs = 5000;  // only a bound to catch a hang

inline std::string Hex(const sim::Report& r) {
    std::string s;
    char b[4];
    for (unsigned char c : r) {
        snprintf(b, sizeof(b), "%02X ", c);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

inline std::vector<std::string> Hexes(const std::vector<sim::Report>& reports) {
    std::vector<std::string> out;
    for (const sim::Report& r : reports) out.push_back(Hex(r));
    return out;
}

inline std::vector<std::string> Names(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (Event e : events) out.push_back(EventName(e));
    return out;
}

// Hands a report to the reader and returns once it has been handled: the
// reader starts its next read only after the handler has returned.
inline void Deliver(sim::Device& device, const sim::Report& report) {
    ASSERT_TRUE(device.WaitForReadPending(kWaitMs)) << "reader never read";
    device.PushInput(report);
    ASSERT_TRUE(device.WaitForReadPending(kWaitMs)) << "reader did not come back";
}

// Polls a condition that has no event of its own (the command thread done
// with what it was asked).
template <typename F>
bool WaitUntil(F condition, DWORD timeoutMs = kWaitMs) {
    for (DWORD waited = 0; waited < timeoutMs; waited += 2) {
        if (condition()) return true;
        Sleep(2);
    }
    return condition();
}

// Until the stack's command thread has written all it was asked to.
// Yields rather than sleeps: the models wait for this after each of their
// many steps, and the command thread is usually done within microseconds.
template <typename S>
bool WaitCommandsDone(S& s, DWORD timeoutMs = kWaitMs) {
    for (DWORD start = GetTickCount(); !QM::StackProbe::CommandsDone(s);) {
        if (GetTickCount() - start > timeoutMs) return QM::StackProbe::CommandsDone(s);
        SwitchToThread();
    }
    return true;
}

// A stack of one family on its own bus; whatever a test left running must
// be gone when the stack is.
template <typename Stack, typename Sink = RecordingSink, typename Base = ::testing::Test>
class StackTest : public Base {
protected:
    // Returns once what the start writes has been written.
    void Start() {
        m_stack.reset(new Stack());
        ASSERT_TRUE(m_stack->Start(&m_sink));
        Settle();
    }
    void Settle() { ASSERT_TRUE(WaitCommandsDone(*m_stack)) << "the command thread never finished"; }
    void TearDown() override {
        m_stack.reset();
        EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
        EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
    }

    // No system audio under the tests: a Revolabs mute finds no endpoint
    // here, quickly and the same on every machine.
    sim::FakeCoreAudio m_audio;
    sim::Bus m_bus;
    Sink m_sink;
    std::unique_ptr<Stack> m_stack;
};

}  // namespace stacktest

#endif  // QMHOST_TESTS_STACKS_STACK_FIXTURE_H
