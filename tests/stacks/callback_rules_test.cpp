// What a client may do from its callbacks now that no library lock is held
// while they run: keep two hosts' mutes in step, take its own mutex that
// another of its threads holds across Control, answer a toggle with the
// opposite mute, destroy or switch the very host the callback came from.
// Also a device that never takes an output report, and a client that joins
// calls muted, in each family, over many rounds.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sim/fake_core_audio.h"
#include "stacks/proof_support.h"

// GCC takes the replaced operator delete's free of the replaced operator
// new's malloc for a mismatch once both are inlined into gtest's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The heap of this program, with one hook: while armed, the block of one
// freed object is kept and handed to the next allocation of its size, so a
// new stack lands where the old one was, as a real heap often places it.
namespace recycle {
std::atomic<void*> g_watch{nullptr};
std::atomic<void*> g_kept{nullptr};
std::atomic<size_t> g_size{0};

void Arm(void* block, size_t size) {
    g_size = size;
    g_watch = block;
}
void Disarm() {
    g_watch = nullptr;
    if (void* kept = g_kept.exchange(nullptr)) free(kept);
}
}  // namespace recycle

void* operator new(size_t n) {
    if (n == recycle::g_size && recycle::g_kept.load()) {
        if (void* kept = recycle::g_kept.exchange(nullptr)) return kept;
    }
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    if (p && p == recycle::g_watch.load()) {
        void* expected = p;
        if (recycle::g_watch.compare_exchange_strong(expected, nullptr)) {
            recycle::g_kept = p;
            return;
        }
    }
    free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using namespace proof;
using QM::StackProbe;
using stacktest::Hex;
using stacktest::Hexes;
using stacktest::kWaitMs;
using stacktest::WaitUntil;

QM::IHostHidStack* StackOf(IQMHost* host) { return static_cast<QM::CQMHostHidImp*>(host)->StackForTesting(); }

int RecordedCall(IQMHost* host, bool jabra) {
    if (jabra) return StackProbe::CallState(*static_cast<QM::CQMHostStackJabra*>(StackOf(host)));
    return StackProbe::CallState(*static_cast<QM::CQMHostStackLogitech*>(StackOf(host)));
}

// A callback that runs a function of the test's.
class Reacting : public IQMHostCallback {
public:
    void OnCallAction(int action, int) override {
        ++total;
        if (onAction) onAction(action);
    }
    void OnStatusChanged(int item, const unsigned char* value) override {
        ++total;
        if (onStatus) onStatus(item, *value);
    }
    std::function<void(int)> onAction;
    std::function<void(int, unsigned char)> onStatus;
    std::atomic<int> total{0};
};

class CallbackRules : public ::testing::Test {
protected:
    void TearDown() override {
        m_watchdog.Disarm();
        EXPECT_TRUE(WaitUntil([&] { return m_bus.LiveThreads() == 0; }));
        EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
        EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
    }

    void Flood(std::vector<sim::Device*> devices, std::vector<sim::Report> reports, DWORD ms) {
        const DWORD start = GetTickCount();
        for (size_t i = 0; GetTickCount() - start < ms; ++i) {
            for (sim::Device* d : devices) d->PushInput(reports[i % reports.size()]);
            if (i % 4 == 0) Sleep(1);
        }
    }

    sim::FakeCoreAudio m_audio;
    sim::Bus m_bus;
    Watchdog m_watchdog;
};

// Two hosts (a Jabra and a Logitech device) whose callbacks keep each
// other's mute in step, both devices flooding mute presses at once.
TEST_F(CallbackRules, TwoHostsMirrorEachOthersMuteUnderAFlood) {
    sim::Device& jabra = m_bus.AddDevice(JabraTelephony());
    sim::Device& logitech = m_bus.AddDevice(LogitechTelephony(kLogitechBitmaskPid));
    Reacting a, b;
    IQMHost* hostA = CreateQMHost(&a);
    IQMHost* hostB = CreateQMHost(&b);
    // Off before either host goes: a call on a host being destroyed is the
    // client's fault, not the library's.
    // A callback counts itself in before it looks at `mirror`: once mirror
    // is off and none is counted, none will call the other host again.
    std::atomic<bool> mirror{true};
    std::atomic<int> mirroring{0};
    auto mirrorTo = [&](IQMHost*& other) {
        return [&](int item, unsigned char v) {
            ++mirroring;
            if (item == HostItemMute && mirror) SetMute(other, v);
            --mirroring;
        };
    };
    a.onStatus = mirrorTo(hostB);
    b.onStatus = mirrorTo(hostA);
    ASSERT_TRUE(hostA->SelectStack(kStackIdJabra));
    ASSERT_TRUE(hostB->SelectStack(kStackIdLogitech));
    SetCall(hostA, HostCallActive);
    ASSERT_TRUE(WaitUntil([&] { return RecordedCall(hostA, true) == QM::CallActive; }));

    m_watchdog.Arm("two hosts mirroring");
    Flood({&jabra, &logitech}, {{0x02, 0x07, 0x00}, {0x08, 0x10}}, 1500);
    EXPECT_GT(a.total, 0);
    EXPECT_GT(b.total, 0);
    mirror = false;
    ASSERT_TRUE(WaitUntil([&] { return mirroring == 0; }));
    DestroyQMHost(hostA);
    DestroyQMHost(hostB);
}

// The client's callback takes its own mutex; another client thread holds
// that mutex across Control.
TEST_F(CallbackRules, ClientMutexHeldAcrossControl) {
    sim::Device& device = m_bus.AddDevice(JabraTelephony());
    Reacting client;
    std::mutex clientLock;
    int seen = 0;
    client.onStatus = [&](int, unsigned char) {
        std::lock_guard<std::mutex> lock(clientLock);
        ++seen;
    };
    IQMHost* host = CreateQMHost(&client);
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    SetCall(host, HostCallActive);
    ASSERT_TRUE(WaitUntil([&] { return RecordedCall(host, true) == QM::CallActive; }));

    m_watchdog.Arm("client mutex across Control");
    std::atomic<bool> stop{false};
    std::thread ui([&] {
        for (int i = 0; !stop; ++i) {
            std::lock_guard<std::mutex> lock(clientLock);
            SetMute(host, static_cast<unsigned char>(i & 1));
        }
    });
    Flood({&device}, {{0x02, 0x07, 0x00}}, 1000);
    stop = true;
    ui.join();
    EXPECT_GT(client.total, 0);
    DestroyQMHost(host);
}

// A toggle the client answers with the opposite mute, from inside the
// callback: device, Query and client end agreeing on the client's value.
TEST_F(CallbackRules, ControlBetweenCallbackAndIndicatorIsWhatTheDeviceShows) {
    sim::Device& device = m_bus.AddDevice(JabraTelephony());
    Reacting client;
    IQMHost* host = CreateQMHost(&client);
    client.onStatus = [&](int, unsigned char v) { SetMute(host, v ? 0 : 1); };
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    SetCall(host, HostCallActive);
    ASSERT_TRUE(device.WaitForWrites(4, kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return RecordedCall(host, true) == QM::CallActive; }));
    device.ClearWrites();

    stacktest::Deliver(device, {0x02, 0x07, 0x00});  // mute pressed: the client hears "muted" and unmutes
    ASSERT_TRUE(stacktest::WaitCommandsDone(*StackOf(host)));
    // The client's unmute from the callback and the reader's indicator after
    // it are one report, for the mute as the client left it.
    EXPECT_EQ(Hexes(device.Writes()), Hexes({{0x02, 0x01, 0x00}}));
    unsigned char muted = 0xEE;
    EXPECT_TRUE(host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, 0);
    EXPECT_EQ(client.total, 1) << "one press, one event";
    DestroyQMHost(host);
}

// Firmware that refuses its OUT endpoint: every write waits its bound and
// fails; the client's calls, the reader and the stop all go on.
TEST_F(CallbackRules, DeviceThatNeverTakesAWrite) {
    sim::Device& device = m_bus.AddDevice(JabraTelephony());
    device.HoldOutput(true);
    Reacting client;
    IQMHost* host = CreateQMHost(&client);
    m_watchdog.Arm("a device that takes no write");
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    SetCall(host, HostCallRinging);
    std::thread muter([&] { SetMute(host, 1); });  // waits out its write
    // Meanwhile the state and the reader are not held up.
    unsigned char muted = 0xEE;
    EXPECT_TRUE(WaitUntil([&] { return host->Query(HostItemMute, &muted) && muted == 1; }));
    muter.join();
    ASSERT_TRUE(WaitUntil([&] { return RecordedCall(host, true) == QM::CallRinging; }, 10000));
    ASSERT_TRUE(device.WaitForReadPending(kWaitMs));
    device.PushInput({0x02, 0x01, 0x00});
    EXPECT_TRUE(WaitUntil([&] { return client.total == 1; }));
    SetCall(host, HostCallActive);  // its four writes are under way or queued when the host goes
    EXPECT_FALSE(host->SelectStack(kStackIdJabra));
    EXPECT_TRUE(host->SelectStack(kStackIdLogitech));
    DestroyQMHost(host);
    device.HoldOutput(false);
}

// A device that stops taking its reports in the middle of a sequence (the
// arrival sequence here): the rest of the sequence is skipped once a write
// has failed, so the write lock is held for one bounded write, not for each.
TEST_F(CallbackRules, SequenceEndsAtItsFirstFailedWrite) {
    sim::Device& device = m_bus.AddDevice(LogitechTelephony(kLogitechSeparatePid));
    Reacting client;
    IQMHost* host = CreateQMHost(&client);
    m_watchdog.Arm("a sequence to a device that takes no write");
    ASSERT_TRUE(host->SelectStack(kStackIdLogitech));
    auto present = [&] {
        unsigned char b = 0xEE;
        return host->Query(HostItemDevice, &b) && b == 1;
    };
    device.Unplug();
    ASSERT_TRUE(WaitUntil([&] { return !present(); }));
    device.HoldOutput(true);
    device.ClearWrites();
    device.Replug();  // arrival: 17 00, 18 00, 09 00 under one hold
    ASSERT_TRUE(device.WaitForWrites(1, kWaitMs));
    EXPECT_FALSE(device.WaitForWrites(2, 2500)) << ::testing::PrintToString(Hexes(device.Writes()));
    DestroyQMHost(host);
    device.HoldOutput(false);
}

// Joining muted: the call set active and at once the mute set on, in each
// family, many rounds; the active sequence ends showing the mute.
enum JoinKind { JoinJabra, JoinLogitechBitmask, JoinLogitechSeparate, JoinRevolabs };
const char* const kJoinNames[] = {"Jabra", "LogitechBitmask", "LogitechSeparate", "Revolabs"};

class JoinMuted : public CallbackRules, public ::testing::WithParamInterface<JoinKind> {};

TEST_P(JoinMuted, MuteSetRightAfterActiveStands) {
    const JoinKind kind = GetParam();
    sim::Device* device = nullptr;
    size_t endpoint = 0;
    const char* id = kStackIdLogitech;
    switch (kind) {
    case JoinJabra: device = &m_bus.AddDevice(JabraTelephony()); id = kStackIdJabra; break;
    case JoinLogitechBitmask: device = &m_bus.AddDevice(LogitechTelephony(kLogitechBitmaskPid)); break;
    case JoinLogitechSeparate: device = &m_bus.AddDevice(LogitechTelephony(kLogitechSeparatePid)); break;
    case JoinRevolabs:
        device = &m_bus.AddDevice(RevolabsTelephony());
        endpoint = m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
        id = kStackIdRevolabs;
        break;
    }
    ASSERT_TRUE(SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    Reacting client;
    IQMHost* host = CreateQMHost(&client);
    ASSERT_TRUE(host->SelectStack(id));
    const int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 20 == 0) m_watchdog.Arm("join muted round " + std::to_string(round));
        SetCall(host, HostCallIdle);
        SetMute(host, 0);
        ASSERT_TRUE(stacktest::WaitCommandsDone(*StackOf(host)));
        device->ClearWrites();

        SetCall(host, HostCallActive);
        SetMute(host, 1);
        ASSERT_TRUE(stacktest::WaitCommandsDone(*StackOf(host)));

        unsigned char muted = 0xEE;
        ASSERT_TRUE(host->Query(HostItemMute, &muted));
        ASSERT_EQ(muted, 1) << "the client's mute was lost";
        const std::vector<sim::Report> writes = device->Writes();
        switch (kind) {
        case JoinJabra:
            ASSERT_FALSE(writes.empty());
            ASSERT_EQ(Hex(writes.back()), "02 03 00") << ::testing::PrintToString(Hexes(writes));
            break;
        case JoinLogitechBitmask:
            ASSERT_FALSE(writes.empty());
            ASSERT_EQ(Hex(writes.back()), "31 03") << ::testing::PrintToString(Hexes(writes));
            break;
        case JoinLogitechSeparate: {
            std::string lastMute;
            for (const sim::Report& w : writes) {
                if (w[0] == 0x09) lastMute = Hex(w);
            }
            ASSERT_EQ(lastMute, "09 01") << ::testing::PrintToString(Hexes(writes));
            break;
        }
        case JoinRevolabs: ASSERT_TRUE(m_audio.Muted(endpoint)); break;
        }
    }
    m_watchdog.Disarm();
    DestroyQMHost(host);
    qm::Api().CoUninitialize();
}

INSTANTIATE_TEST_SUITE_P(Families, JoinMuted,
                         ::testing::Values(JoinJabra, JoinLogitechBitmask, JoinLogitechSeparate, JoinRevolabs),
                         [](const ::testing::TestParamInfo<JoinKind>& info) { return kJoinNames[info.param]; });

// DestroyQMHost and SelectStack from inside a callback of the same host:
// no hang, no callback afterwards, the old stack's threads end once the
// callback has returned.
struct FromCallbackCase {
    const char* name;
    const char* stackId;
    std::function<sim::DeviceConfig()> device;
    sim::Report answer;
    bool destroy;  // else: switch to the next family
};

void PrintTo(const FromCallbackCase& c, std::ostream* os) { *os << c.name; }

class FromCallback : public CallbackRules, public ::testing::WithParamInterface<FromCallbackCase> {};

TEST_P(FromCallback, EndsTheOldStackOnceTheCallbackReturns) {
    const FromCallbackCase& c = GetParam();
    sim::Device& device = m_bus.AddDevice(c.device());
    const int libraries = m_bus.LoadedLibraries();
    Reacting client;
    IQMHost* host = CreateQMHost(&client);
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    std::atomic<bool> switched{false};
    std::atomic<int> heldAfterDestroy{-1};
    const char* next = strcmp(c.stackId, kStackIdJabra) == 0 ? kStackIdLogitech : kStackIdJabra;
    client.onAction = [&](int) {
        if (gone) {
            ++late;
            return;
        }
        if (c.destroy) {
            DestroyQMHost(host);
            // The client may unload the library as soon as this returns; the
            // reader still has to leave the library's code.
            heldAfterDestroy = m_bus.LoadedLibraries() - libraries;
            gone = true;
        } else {
            switched = host->SelectStack(next);
            gone = true;
        }
    };
    m_watchdog.Arm(c.name);
    ASSERT_TRUE(host->SelectStack(c.stackId));
    if (strcmp(c.stackId, kStackIdRevolabs) != 0) {
        SetCall(host, HostCallRinging);
        ASSERT_TRUE(WaitUntil([&] { return RecordedCall(host, strcmp(c.stackId, kStackIdJabra) == 0) == QM::CallRinging; }));
    }
    ASSERT_TRUE(device.WaitForReadPending(kWaitMs));
    device.PushInput(c.answer);
    ASSERT_TRUE(WaitUntil([&] { return gone.load(); }));
    if (c.destroy) {
        EXPECT_TRUE(WaitUntil([&] { return m_bus.LiveThreads() == 0; })) << "the old stack's threads end";
        EXPECT_EQ(heldAfterDestroy, 1) << "the library stays loaded while the reader is on its way out";
        EXPECT_TRUE(WaitUntil([&] { return m_bus.LoadedLibraries() == libraries; })) << "and is given back as it ends";
        device.PushInput(c.answer);
        Sleep(50);
        EXPECT_EQ(late, 0);
        EXPECT_EQ(device.OpenHandles(), 0);
    } else {
        EXPECT_TRUE(switched);
        EXPECT_TRUE(host->IsReady());
        // The old stack's threads are gone; the new stack's two run (the
        // next family is Jabra or Logitech).
        EXPECT_TRUE(WaitUntil([&] { return m_bus.LiveThreads() == 2; })) << m_bus.LiveThreads();
        unsigned char muted = 0xEE;
        SetMute(host, 1);
        EXPECT_TRUE(host->Query(HostItemMute, &muted));
        EXPECT_EQ(muted, 1);
        DestroyQMHost(host);
    }
}

const FromCallbackCase kFromCallback[] = {
    {"JabraDestroy", kStackIdJabra, JabraTelephony, {0x02, 0x01, 0x00}, true},
    {"JabraSwitch", kStackIdJabra, JabraTelephony, {0x02, 0x01, 0x00}, false},
    {"LogitechDestroy", kStackIdLogitech, [] { return LogitechTelephony(kLogitechBitmaskPid); }, {0x08, 0x03}, true},
    {"LogitechSwitch", kStackIdLogitech, [] { return LogitechTelephony(kLogitechBitmaskPid); }, {0x08, 0x03}, false},
    {"RevolabsDestroy", kStackIdRevolabs, RevolabsTelephony, {0x02, 0x04}, true},
    {"RevolabsSwitch", kStackIdRevolabs, RevolabsTelephony, {0x02, 0x04}, false},
};

INSTANTIATE_TEST_SUITE_P(Families, FromCallback, ::testing::ValuesIn(kFromCallback),
                         [](const ::testing::TestParamInfo<FromCallbackCase>& info) { return info.param.name; });

// Inside one callback the client replaces the stack by a new one of the same
// family, which the heap may place where the old one was, and then replaces
// that one too. The new stack's reader is another thread, busy in a callback
// of its own: the second switch must wait for it, not leave it running over
// a freed stack because the address matches the one being left.
TEST_F(CallbackRules, SecondSwitchInOneCallbackWaitsForTheNewStacksReader) {
    sim::Device& device = m_bus.AddDevice(JabraTelephony());
    Reacting client;
    IQMHost* host = CreateQMHost(&client);
    std::atomic<int> phase{0};
    std::atomic<bool> newReaderIn{false}, newReaderOut{false};
    bool reused = false, waited = false;
    client.onAction = [&](int) {
        if (phase == 2) {
            // The new stack's reader: still in its callback for a while.
            phase = 3;
            newReaderIn = true;
            Sleep(300);
            newReaderOut = true;
            return;
        }
        if (phase != 0) return;
        phase = 1;
        QM::IHostHidStack* old = StackOf(host);
        recycle::Arm(old, sizeof(QM::CQMHostStackJabra));
        host->SelectStack("no such stack");
        host->SelectStack(kStackIdJabra);
        reused = StackOf(host) == old;
        recycle::Disarm();
        SetCall(host, HostCallRinging);
        if (!WaitUntil([&] { return RecordedCall(host, true) == QM::CallRinging; })) return;
        if (!device.WaitForReadPending(kWaitMs)) return;
        phase = 2;
        device.PushInput({0x02, 0x01, 0x00});
        if (!WaitUntil([&] { return newReaderIn.load(); })) return;
        host->SelectStack(kStackIdLogitech);
        waited = newReaderOut;
        phase = 4;
    };
    m_watchdog.Arm("second switch in one callback");
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    SetCall(host, HostCallRinging);
    ASSERT_TRUE(WaitUntil([&] { return RecordedCall(host, true) == QM::CallRinging; }));
    ASSERT_TRUE(device.WaitForReadPending(kWaitMs));
    device.PushInput({0x02, 0x01, 0x00});
    ASSERT_TRUE(WaitUntil([&] { return phase.load() == 4; }));
    DestroyQMHost(host);
    ASSERT_TRUE(reused) << "the new stack is where the old one was";
    EXPECT_TRUE(waited) << "the switch returned while the new stack's reader was still in its callback";
}

}  // namespace
