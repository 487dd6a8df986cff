// A whole client session, run once to record its platform calls and then once
// for every call site with that site's call failing. Each run must end
// without a crash or a hang, with nothing left open, loaded, running or
// referenced, and with every result that the failure decides telling the
// truth.
//
// A site is the library's instruction that calls the platform function
// (with the function's name), taken apart by the kind of step that made the
// call (selecting a stack, exercising a call, destroying the host) and that
// step's family: the site's first call in such a step is the one that fails.
// A failure's handling is the code after that instruction, so a site reached
// at every step of the session (a reader's wait, a report's write) is swept
// once per family and kind of step instead of once per call, a seventh of
// the runs. What a later call of the same site adds is the state around the
// same handling code: a fault that shows only at a later call, or only by a
// thread's timing, is kept by a named case below once found (a failed join
// wait, a missing command thread, Start's results, each failing
// deterministically), and QMHOST_SWEEP=every still fails every call in turn,
// as the sweep did before, for a change to failure handling.
//
// The session: two host objects; each takes every stack in turn (never the
// same family as the other at the same time), and on each rings a call, sets
// the mute both ways, has the call answered and the mute pressed on the
// device, sets the call active, has the device unplugged and plugged back
// (host A), and sets the call idle; then both are destroyed.
//
// The sweep runs in shards (separate ctest entries, see tests/CMakeLists.txt),
// each taking a quarter of the sites, so a two-core machine runs two at a time.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/fake_core_audio.h"
#include "sim/telephony_shapes.h"
#include "stacks/proof_support.h"

namespace {

using namespace stacktest;
using namespace proof;
using QM::StackProbe;

const int kShards = 4;
const DWORD kStepMs = 2000;  // bound of one wait in a run; only a faulted run ever reaches it

enum FamilyId { Jabra, Logitech, Revolabs, Standard };  // Standard: the telephony stack

struct Family {
    FamilyId id;
    const char* name;
    const char* stackId;
    int threads;  // reader, and command thread
    sim::Report answer;
    sim::Report mutePress;
};

const Family kFamilies[] = {
    {Jabra, "Jabra", kStackIdJabra, 2, {0x02, 0x01, 0x00}, {0x02, 0x07, 0x00}},
    // Separate style: off-hook answers; mute with the hook bit kept.
    {Logitech, "Logitech", kStackIdLogitech, 2, {0x08, 0x01}, {0x08, 0x11}},
    {Revolabs, "Revolabs", kStackIdRevolabs, 2, {0x02, 0x04}, {0x02, 0x02}},
    // A headset of another vendor laid out by its usages: the hook lifted
    // answers, Phone Mute pressed with the hook kept.
    {Standard, "Telephony", kStackIdTelephony, 2, {0x01, 0x01}, {0x01, 0x03}},
};

struct Host {
    explicit Host(const char* hostName) : name(hostName) {}
    const char* name;
    Client client;
    IQMHost* host = nullptr;
    const Family* family = nullptr;
    bool started = false;
    int threads = 0;  // threads of its stack running now
};

class SessionRig : public ::testing::Test {
protected:
    void SetUp() override {
        m_devices[Jabra] = {&m_bus.AddDevice(JabraTelephony()), &m_bus.AddDevice(JabraVendor())};
        m_devices[Logitech] = {&m_bus.AddDevice(LogitechTelephony(kLogitechSeparatePid))};
        m_devices[Revolabs] = {&m_bus.AddDevice(RevolabsTelephony()), &m_bus.AddDevice(RevolabsVendor())};
        m_devices[Standard] = {&m_bus.AddDevice(
            sim::UsageDevice(telephonytest::Interface(0x047F, 0xC056, 3), telephonytest::StandardHeadset()))};
        m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
        // The client's apartment, opened before any counting starts.
        ASSERT_TRUE(SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    }
    void TearDown() override { qm::Api().CoUninitialize(); }

    // The interface that the family's reports come in on.
    sim::Device& Telephony(const Family& f) { return *m_devices[f.id][0]; }

    int CallState(Host& h) {
        QM::IHostHidStack* stack = static_cast<QM::CQMHostHidImp*>(h.host)->StackForTesting();
        if (h.family->id == Jabra) return StackProbe::CallState(*static_cast<QM::CQMHostStackJabra*>(stack));
        if (h.family->id == Standard) return StackProbe::CallState(*static_cast<QM::CQMHostStackTelephony*>(stack));
        return StackProbe::CallState(*static_cast<QM::CQMHostStackLogitech*>(stack));
    }

    int StackThreads(Host& h, const Family& f) {
        QM::IHostHidStack* stack = static_cast<QM::CQMHostHidImp*>(h.host)->StackForTesting();
        if (f.id == Jabra) return StackProbe::ThreadsRunning(*static_cast<QM::CQMHostStackJabra*>(stack));
        if (f.id == Logitech) return StackProbe::ThreadsRunning(*static_cast<QM::CQMHostStackLogitech*>(stack));
        if (f.id == Standard) return StackProbe::ThreadsRunning(*static_cast<QM::CQMHostStackTelephony*>(stack));
        return StackProbe::ThreadsRunning(*static_cast<QM::CQMHostStackRevolabs*>(stack));
    }

    // The step the calls from here on belong to: its family and kind.
    enum StepKind { Selecting, Exercising, Destroying };
    struct StepMark {
        long call;
        FamilyId family;
        StepKind kind;
    };
    void Mark(FamilyId id, StepKind kind) { m_marks.push_back({m_bus.CallCount(), id, kind}); }

    void Select(Host& h, const Family& f) {
        Mark(f.id, Selecting);
        // Reports a faulted run left unread must not reach the next stack.
        for (sim::Device* d : m_devices[f.id]) {
            if (d->QueuedInput() && d->OpenHandles() == 0) {
                d->Unplug();
                d->Replug();
            }
        }
        bool result;
        {
            Kicker kick(h.family ? m_devices[h.family->id] : std::vector<sim::Device*>());
            result = h.host->SelectStack(f.stackId);
        }
        // The stack's own threads; the interface watch may run one more.
        const int mine = StackThreads(h, f);
        SCOPED_TRACE(std::string(h.name) + " selects " + f.name);
        EXPECT_TRUE(h.host->IsReady()) << "a stack whose Start failed stays in place";
        if (result) {
            EXPECT_EQ(mine, f.threads) << "SelectStack true, but its threads do not run";
            EXPECT_GE(m_bus.LoadedHid(), 1) << "SelectStack true without the HID binding";
        } else {
            EXPECT_LT(mine, f.threads) << "SelectStack false, but every thread runs";
        }
        h.family = &f;
        h.started = result;
        h.threads = mine;
    }

    // Pushes a report and waits, bounded, for a callback that it causes.
    // Revolabs acts alike on both of its interfaces: the one being read
    // now takes it, so no 100 ms read of the other is waited out.
    bool Press(Host& h, const sim::Report& report) {
        const int before = h.client.total;
        sim::Device* target = &Telephony(*h.family);
        for (sim::Device* d : m_devices[h.family->id]) {
            if (h.family->id == Revolabs && d->ReadPending()) target = d;
        }
        target->PushInput(report);
        return WaitUntil([&] { return h.client.total > before; }, kStepMs);
    }

    void Exercise(Host& h, bool happy, bool plug) {
        const Family& f = *h.family;
        Mark(f.id, Exercising);
        SCOPED_TRACE(std::string(h.name) + " on " + f.name);
        SetCall(h.host, HostCallRinging);
        // The mute state changes whatever the device does: these results are
        // determined in every run. No report has been pushed to this stack
        // yet, so nothing else toggles the mute meanwhile.
        unsigned char muted = 0xEE;
        SetMute(h.host, 1);
        EXPECT_TRUE(h.host->Query(HostItemMute, &muted));
        EXPECT_EQ(muted, 1);
        SetMute(h.host, 0);
        EXPECT_TRUE(h.host->Query(HostItemMute, &muted));
        EXPECT_EQ(muted, 0);

        // Only a running stack with its device open can hear the device.
        bool reads = h.started && Telephony(f).OpenHandles() > 0;
        if (reads && f.id != Revolabs)
            reads = WaitUntil([&] { return CallState(h) == QM::CallRinging; }, kStepMs);
        const bool answered = reads && Press(h, f.answer);
        SetCall(h.host, HostCallActive);
        const bool pressed = reads && Press(h, f.mutePress);
        // The device goes and comes back in the call: the stack follows it.
        auto present = [&](unsigned char want) {
            unsigned char b = 0xEE;
            return h.host->Query(HostItemDevice, &b) && b == want;
        };
        if (plug) {
            for (sim::Device* d : m_devices[f.id]) d->Unplug();
        }
        const bool gone = !plug || (reads && WaitUntil([&] { return present(0); }, kStepMs));
        if (plug) {
            for (sim::Device* d : m_devices[f.id]) d->Replug();
        }
        const bool back = !plug || (reads && WaitUntil([&] { return present(1); }, kStepMs));
        SetCall(h.host, HostCallIdle);
        if (happy) {
            EXPECT_TRUE(answered);
            EXPECT_TRUE(pressed);
            EXPECT_TRUE(gone);
            EXPECT_TRUE(back);
            EXPECT_EQ(h.client.answers, 1);
            EXPECT_EQ(h.client.mutesOn + h.client.mutesOff, 1);
            EXPECT_EQ(h.client.badArguments, 0);
        }
        h.client.answers = h.client.mutesOn = h.client.mutesOff = 0;
    }

    void Destroy(Host& h) {
        if (h.family) Mark(h.family->id, Destroying);
        Kicker kick(h.family ? m_devices[h.family->id] : std::vector<sim::Device*>());
        DestroyQMHost(h.host);
        h.host = nullptr;
        h.family = nullptr;
        h.started = false;
        h.threads = 0;
    }

    void Session(bool happy) {
        Host a("host A"), b("host B");
        a.host = CreateQMHost(&a.client);
        b.host = CreateQMHost(&b.client);
        ASSERT_TRUE(a.host && b.host) << "no platform call is made before a stack exists";
        // The other host leaves a family before this one takes it.
        const FamilyId order[4][2] = {{Jabra, Logitech}, {Logitech, Revolabs}, {Revolabs, Standard}, {Standard, Jabra}};
        for (int phase = 0; phase < 4; ++phase) {
            if (phase == 0) {
                Select(a, kFamilies[order[0][0]]);
                Select(b, kFamilies[order[0][1]]);
            } else {
                Select(b, kFamilies[order[phase][1]]);
                Select(a, kFamilies[order[phase][0]]);
            }
            // Host A's device comes and goes: over the phases, every family's.
            Exercise(a, happy, true);
            Exercise(b, happy, false);
        }
        Destroy(a);
        Destroy(b);
    }

    void ExpectClean(const std::string& run) {
        ASSERT_TRUE(m_bus.ExpectClean()) << run << ": " << m_bus.Leaks();
        ASSERT_TRUE(m_audio.Clean()) << run << ": " << m_audio.Report();
        for (const auto& family : m_devices) {
            for (sim::Device* d : family) ASSERT_FALSE(d->ReadPending()) << run;
        }
    }

    sim::FakeCoreAudio m_audio;  // under the bus, which passes COM through
    sim::Bus m_bus;
    std::vector<sim::Device*> m_devices[4];
    Watchdog m_watchdog;
    std::vector<StepMark> m_marks;
};

class FaultSweep : public SessionRig, public ::testing::WithParamInterface<int> {
protected:
    struct Target {
        int shard;          // which shard runs it: the same in every shard's list
        long k;             // the call to fail, counted from the session's start; with a
                            // site, the start of the step whose call of it fails
        const void* site;   // null: the k-th call, whatever it is
        std::string what;
    };

    // The first call of each site in each family's steps, in the session's
    // order; or every call. A site's call is found again in a faulted run as
    // the site's first call from its step's start on: the other threads'
    // calls (a reader's waits) move a call's number by a few from run to
    // run, but not out of its step.
    std::vector<Target> Targets(const std::vector<sim::Bus::CallRecord>& calls, long before, bool every) {
        std::vector<Target> targets;
        static const char* const kKinds[] = {"selecting", "exercising", "destroying"};
        std::map<std::tuple<int, std::string, const void*>, bool> seen;
        size_t mark = 0;
        int family = -1;  // -1 before the first step: the two CreateQMHost
        int step = -1;    // family and kind, as one number
        long stepStart = before;
        for (const sim::Bus::CallRecord& c : calls) {
            while (mark < m_marks.size() && m_marks[mark].call < c.call) {
                stepStart = m_marks[mark].call;
                family = m_marks[mark].family;
                step = family * 3 + m_marks[mark].kind;
                ++mark;
            }
            const std::string where = std::string(c.name) + " in " +
                                      (family < 0 ? "none" : kFamilies[family].name) + "'s steps, " +
                                      (step < 0 ? "creating" : kKinds[step % 3]);
            if (every) {
                targets.push_back({static_cast<int>((c.call - before) % kShards), c.call - before, nullptr, where});
            } else if (!seen[std::make_tuple(step, std::string(c.name), c.site)]) {
                seen[std::make_tuple(step, std::string(c.name), c.site)] = true;
                targets.push_back({ShardOf(step, c.name, c.site), stepStart + 1 - before, c.site, where});
            }
        }
        return targets;
    }

    // Each shard's counting session may meet a site or two more or fewer (a
    // reader's extra wait): the shard follows from the site itself, its
    // offset in the program's image, not from its place in the list.
    static int ShardOf(int step, const char* name, const void* site) {
        const uintptr_t offset =
            reinterpret_cast<uintptr_t>(site) - reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
        size_t h = std::hash<std::string>()(name) ^ (std::hash<uintptr_t>()(offset) * 31u) ^ size_t(step + 1);
        return static_cast<int>(h % kShards);
    }
};

TEST_P(FaultSweep, EveryFailingPlatformCallEndsCleanly) {
    const int shard = GetParam();
    const char* mode = getenv("QMHOST_SWEEP");
    const bool every = mode && std::string(mode) == "every";
    m_watchdog.Arm("the counting session");
    const long before = m_bus.CallCount();
    m_bus.RecordCalls(true);
    Session(true);
    m_bus.RecordCalls(false);
    const long calls = m_bus.CallCount() - before;
    ExpectClean("counting session");
    ASSERT_GT(calls, 500) << "the session should reach every subsystem";
    const std::vector<Target> targets = Targets(m_bus.RecordedCalls(), before, every);
    m_marks.clear();
    printf("shard %d: the session makes %ld platform calls, %zu %s\n", shard, calls, targets.size(),
           every ? "failed in turn" : "sites by family");

    int failed = 0, runs = 0;
    for (const Target& t : targets) {
        if (t.shard != shard) continue;
        const std::string run = std::string(t.site ? "failing the first call from step call " : "failing call ") +
                                std::to_string(t.k) + " (" + t.what + ")";
        SCOPED_TRACE(run);
        m_watchdog.Arm(run);
        const long injected = m_bus.FailuresInjected();
        if (t.site) m_bus.FailAtSite(t.site, t.k);
        else m_bus.FailNthCall(t.k);
        Session(false);
        ++runs;
        failed += m_bus.FailuresInjected() > injected;
        m_bus.ClearFailures();
        m_marks.clear();
        ExpectClean(run);
        if (HasFatalFailure() || HasFailure()) break;  // the first faulty call tells enough
    }
    // Not asserted: a site that an earlier step's timing keeps from its step
    // now and then is the rare exception, and the others still ran.
    printf("shard %d: %d runs, %d with their call failed\n", shard, runs, failed);
    m_watchdog.Disarm();
}

// GTEST_SHARD_INDEX picks one shard per ctest entry; without it all run.
INSTANTIATE_TEST_SUITE_P(Shards, FaultSweep, ::testing::Range(0, kShards));

// The failures whose result is fixed, by name: a Start that cannot bind the
// HID family or start a thread is reported false; a missing device is not a
// failure.
struct NamedFault {
    const char* name;
    const char* call;  // fails at its first call, or always
    bool always;
    const char* hiddenExport;
    bool selected;
    bool hidHeld;  // while the stack is in place: its binding, or its open devices'
};

void PrintTo(const NamedFault& c, std::ostream* os) { *os << c.name; }

const NamedFault kNamedFaults[] = {
    {"NoHidLibrary", "LoadLibraryExA", false, nullptr, false, false},
    {"HidEntryPointMissing", nullptr, false, "HidD_SetNumInputBuffers", false, false},
    {"NoReaderThread", "BeginThreadEx", false, nullptr, false, true},
    {"NoDeviceList", "SetupDiGetClassDevsA", false, nullptr, true, true},
    {"NoDeviceOpens", "CreateFileA", true, nullptr, true, true},
};

class NamedFaultTest : public SessionRig, public ::testing::WithParamInterface<std::tuple<int, NamedFault>> {};

TEST_P(NamedFaultTest, SelectStackReportsWhatStartDid) {
    const Family& f = kFamilies[std::get<0>(GetParam())];
    const NamedFault& c = std::get<1>(GetParam());
    m_watchdog.Arm(c.name);
    if (c.call && c.always) m_bus.FailAlways(c.call);
    else if (c.call) m_bus.FailCall(c.call, 1);
    if (c.hiddenExport) m_bus.HideExport(c.hiddenExport);
    Host h("host");
    h.host = CreateQMHost(&h.client);
    ASSERT_NE(h.host, nullptr);
    EXPECT_EQ(h.host->SelectStack(f.stackId), c.selected);
    EXPECT_TRUE(h.host->IsReady());
    EXPECT_EQ(m_bus.LiveThreads(), c.selected ? f.threads : 0);
    EXPECT_EQ(m_bus.LoadedHid() > 0, c.hidHeld);
    // The same identifier again is no retry.
    EXPECT_FALSE(h.host->SelectStack(f.stackId));
    DestroyQMHost(h.host);
    m_bus.ClearFailures();
    ExpectClean(c.name);
    m_watchdog.Disarm();
}

INSTANTIATE_TEST_SUITE_P(Table, NamedFaultTest,
                         ::testing::Combine(::testing::Values(Jabra, Logitech, Revolabs, Standard),
                                            ::testing::ValuesIn(kNamedFaults)),
                         [](const ::testing::TestParamInfo<std::tuple<int, NamedFault>>& info) {
                             return std::string(kFamilies[std::get<0>(info.param)].name) + "_" +
                                    std::get<1>(info.param).name;
                         });

class CommandThreadFault : public SessionRig, public ::testing::WithParamInterface<int> {};

TEST_P(CommandThreadFault, LeavesTheReaderRunningUntilTheStackGoes) {
    const Family& f = kFamilies[GetParam()];
    m_watchdog.Arm("no command thread");
    m_bus.FailCall("BeginThreadEx", 2);
    Host h("host");
    h.host = CreateQMHost(&h.client);
    ASSERT_NE(h.host, nullptr);
    EXPECT_FALSE(h.host->SelectStack(f.stackId));
    EXPECT_EQ(m_bus.LiveThreads(), 1);
    // The reader still hears the device: its open device keeps hid.dll.
    EXPECT_GE(m_bus.LoadedHid(), 1);
    const int before = h.client.total;
    Telephony(f).PushInput(f.mutePress);
    Telephony(f).PushInput({0x7F, 0x00, 0x00});
    EXPECT_TRUE(WaitUntil([&] { return Telephony(f).QueuedInput() == 0 && Telephony(f).ReadPending(); }));
    EXPECT_EQ(h.client.total, before) << "no call state is ever recorded, and no mute known, without the command thread";
    {
        Kicker kick(m_devices[f.id]);
        DestroyQMHost(h.host);
    }
    ExpectClean("no command thread");
    m_watchdog.Disarm();
}

// Found by the sweep: a wait for a thread's end that fails is no end, or the
// stack would go while its reader still runs.
class FailedJoinWait : public ::testing::TestWithParam<int> {
protected:
    sim::FakeCoreAudio m_audio;
    sim::Bus m_bus;
};

TEST_P(FailedJoinWait, StillOutlastsTheStacksThreads) {
    const Family& f = kFamilies[GetParam()];
    Watchdog watchdog;
    watchdog.Arm("a stack's destruction");
    Host h("host");
    h.host = CreateQMHost(&h.client);
    ASSERT_NE(h.host, nullptr);
    // No device: the reader only waits, so the first wait for one object from
    // here on is the destruction's wait for the reader.
    ASSERT_TRUE(h.host->SelectStack(f.stackId));
    ASSERT_TRUE(WaitUntil([&] { return m_bus.CallCount("WaitForMultipleObjects") > 0; })) << "the reader is in its wait";
    m_bus.FailCall("WaitForSingleObject", 1);
    DestroyQMHost(h.host);
    EXPECT_EQ(m_bus.FailuresInjected(), 1);
    EXPECT_EQ(m_bus.LiveThreads(), 0) << "DestroyQMHost returned while a thread of its stack still ran";
    EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
    watchdog.Disarm();
}

INSTANTIATE_TEST_SUITE_P(Families, FailedJoinWait, ::testing::Values(Jabra, Logitech, Revolabs, Standard),
                         [](const ::testing::TestParamInfo<int>& info) { return kFamilies[info.param].name; });

INSTANTIATE_TEST_SUITE_P(Families, CommandThreadFault, ::testing::Values(Jabra, Logitech, Standard),
                         [](const ::testing::TestParamInfo<int>& info) { return kFamilies[info.param].name; });

}  // namespace
