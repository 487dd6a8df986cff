// Devices at their own pace, in every family that writes to its device:
// firmware that answers by itself a set time after its ring report (at once
// is while the ringing plan is still being written), firmware whose hook
// follows the Off-Hook indicator the moment it is written, and a device that
// takes no reports at all. The stack judges each device report against the
// state the client commanded, and no client call waits on the device.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sim/telephony_shapes.h"
#include "stacks/proof_support.h"

namespace {

using namespace stacktest;
using QM::StackProbe;
using proof::JabraTelephony;
using proof::kLogitechBitmaskPid;
using proof::kLogitechSeparatePid;
using proof::LogitechTelephony;

enum class Family { Jabra, LogitechBitmask, LogitechSeparate, Telephony };
const Family kFamilies[] = {Family::Jabra, Family::LogitechBitmask, Family::LogitechSeparate, Family::Telephony};

std::string FamilyName(Family f) {
    static const char* const kNames[] = {"jabra", "logitech_bitmask", "logitech_separate", "telephony"};
    return kNames[static_cast<int>(f)];
}

// What each family's device says and shows: its telephony interface, the
// ring and Off-Hook indicators in a report written to it, and its hook as an
// input report.
struct Protocol {
    sim::DeviceConfig config;
    bool (*rings)(const sim::Report& written);
    int (*offHook)(const sim::Report& written);  // 1, 0, or -1: not in this report
    sim::Report (*hook)(bool offHook);
};

Protocol ProtocolOf(Family f) {
    switch (f) {
    case Family::Jabra:
        // 02 vv 00: Off-Hook bit 0, Ring bit 2; input 02 01 00 is the hook off.
        return {JabraTelephony(), [](const sim::Report& w) { return w[0] == 0x02 && (w[1] & 0x04) != 0; },
                [](const sim::Report& w) { return w[0] == 0x02 ? w[1] & 0x01 : -1; },
                [](bool off) { return sim::Report{0x02, static_cast<unsigned char>(off ? 0x01 : 0x00), 0x00}; }};
    case Family::LogitechBitmask:
        return {LogitechTelephony(kLogitechBitmaskPid),
                [](const sim::Report& w) { return w[0] == 0x31 && (w[1] & 0x04) != 0; },
                [](const sim::Report& w) { return w[0] == 0x31 ? (w[1] & 0x02) >> 1 : -1; },
                [](bool off) { return sim::Report{0x08, static_cast<unsigned char>(off ? 0x03 : 0x00)}; }};
    case Family::LogitechSeparate:
        return {LogitechTelephony(kLogitechSeparatePid),
                [](const sim::Report& w) { return w[0] == 0x18 && w[1] == 0x01; },
                [](const sim::Report& w) { return w[0] == 0x17 ? int(w[1] & 0x01) : -1; },
                [](bool off) { return sim::Report{0x08, static_cast<unsigned char>(off ? 0x01 : 0x00)}; }};
    case Family::Telephony:
        // Output report 2: Mute bit 0, Off-Hook bit 1, Ring bit 2; input
        // report 1: Hook Switch bit 0.
        return {sim::UsageDevice(telephonytest::Interface(0x047F, 0xC056, 3), telephonytest::StandardHeadset()),
                [](const sim::Report& w) { return w[0] == 0x02 && (w[1] & 0x04) != 0; },
                [](const sim::Report& w) { return w[0] == 0x02 ? (w[1] & 0x02) >> 1 : -1; },
                [](bool off) { return sim::Report{0x01, static_cast<unsigned char>(off ? 0x01 : 0x00)}; }};
    }
    return {};
}

// One stack of a family on its own bus, driven through its slots.
class Paced {
public:
    explicit Paced(Family f) : family(f), protocol(ProtocolOf(f)), device(&bus.AddDevice(protocol.config)) {}
    ~Paced() { EXPECT_TRUE(!stack) << "the test ends the stack itself"; }

    bool Start() {
        switch (family) {
        case Family::Jabra: stack = new QM::CQMHostStackJabra(); break;
        case Family::LogitechBitmask:
        case Family::LogitechSeparate: stack = new QM::CQMHostStackLogitech(); break;
        case Family::Telephony: stack = new QM::CQMHostStackTelephony(); break;
        }
        return stack->Start(&sink);
    }
    void Stop() {
        delete stack;
        stack = nullptr;
    }
    // The command thread has written all it was asked, and the reader has
    // handled every report the device sent meanwhile (and what they asked
    // to be written).
    bool Quiet() {
        return WaitUntil([&] {
            return StackProbe::CommandsDone(*stack) && device->ReadPending() && device->QueuedInput() == 0 &&
                   StackProbe::CommandsDone(*stack);
        });
    }
    int CallState() {
        switch (family) {
        case Family::Jabra: return StackProbe::CallState(*static_cast<QM::CQMHostStackJabra*>(stack));
        case Family::Telephony: return StackProbe::CallState(*static_cast<QM::CQMHostStackTelephony*>(stack));
        default: return StackProbe::CallState(*static_cast<QM::CQMHostStackLogitech*>(stack));
        }
    }

    sim::FakeCoreAudio audio;
    sim::Bus bus;
    Family family;
    Protocol protocol;
    sim::Device* device;
    RecordingSink sink;
    QM::IHostHidStack* stack = nullptr;
};

// ---- firmware that answers by itself ----

struct AnswerCase {
    Family family;
    DWORD delayMs;
};

std::string AnswerName(const ::testing::TestParamInfo<AnswerCase>& info) {
    return FamilyName(info.param.family) + "_after_" + std::to_string(info.param.delayMs) + "ms";
}

std::vector<AnswerCase> AnswerCases() {
    std::vector<AnswerCase> cases;
    for (Family f : kFamilies) {
        for (DWORD delay : {0u, 20u, 200u}) cases.push_back({f, delay});
    }
    return cases;
}

class AutoAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AutoAnswer, TheAnswerReachesTheClient) {
    Paced p(GetParam().family);
    const Protocol protocol = p.protocol;
    p.device->SetFirmware({[protocol](const sim::Report& w) {
                               return protocol.rings(w) ? std::vector<sim::Report>{protocol.hook(true)}
                                                        : std::vector<sim::Report>{};
                           },
                           GetParam().delayMs});
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.Quiet());
    p.sink.Clear();

    p.stack->SetCallRinging();
    ASSERT_TRUE(p.sink.WaitForEvents(1, kWaitMs)) << "the device's answer was dropped";
    ASSERT_TRUE(p.Quiet());
    EXPECT_EQ(Names(p.sink.Events()), Names({Answer}));
    EXPECT_EQ(p.CallState(), QM::CallActive);
    p.Stop();
}

INSTANTIATE_TEST_SUITE_P(Families, AutoAnswer, ::testing::ValuesIn(AnswerCases()), AnswerName);

// ---- firmware whose hook follows the Off-Hook indicator ----

class HookEcho : public ::testing::TestWithParam<Family> {};

// Ten calls, each rung at once after the last one's idle: every other one
// answered on the device, the rest by the client. The device's echoes of the
// client's own commands are no event (an idle that left Off-Hook lit would
// echo as an answer of the next ring); each answer on the device is one.
TEST_P(HookEcho, AnEchoOfWhatTheClientCommandedIsNoEvent) {
    Paced p(GetParam());
    const Protocol protocol = p.protocol;
    p.device->SetFirmware({[protocol](const sim::Report& w) {
                               const int off = protocol.offHook(w);
                               return off < 0 ? std::vector<sim::Report>{}
                                              : std::vector<sim::Report>{protocol.hook(off == 1)};
                           },
                           0});
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.Quiet());

    size_t answers = 0;
    for (int call = 0; call < 10; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        p.stack->SetCallRinging();
        ASSERT_TRUE(p.Quiet());
        EXPECT_EQ(p.CallState(), QM::CallRinging) << "an echo was taken for an answer";
        if (call % 2 == 0) {
            Deliver(*p.device, protocol.hook(true));
            ASSERT_TRUE(p.Quiet());
            ++answers;
        }
        EXPECT_EQ(p.sink.Events().size(), answers);
        p.stack->SetCallActive();
        ASSERT_TRUE(p.Quiet());
        p.stack->SetCallIdle();
    }
    ASSERT_TRUE(p.Quiet());
    EXPECT_EQ(Names(p.sink.Events()), Names(std::vector<Event>(answers, Answer)))
        << "one answer per call answered on the device, none from the echoes";
    p.Stop();
}

INSTANTIATE_TEST_SUITE_P(Families, HookEcho, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return FamilyName(info.param); });

// ---- a device that takes no reports ----

// The threads each write was made on.
struct WriteThreads {
    static void Hook(void* context, const sim::Report&) {
        WriteThreads& self = *static_cast<WriteThreads*>(context);
        std::lock_guard<std::mutex> lock(self.mutex);
        self.threads.push_back(GetCurrentThreadId());
    }
    std::vector<DWORD> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }
    std::mutex mutex;
    std::vector<DWORD> threads;
};

class TakesNothing : public ::testing::TestWithParam<Family> {};

// Every slot returns without waiting on the device: each report is written
// on the stack's own thread, and the first is still held in the bus while
// the client's calls are all back.
TEST_P(TakesNothing, ClientCallsReturnAtOnce) {
    Paced p(GetParam());
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.Quiet());
    WriteThreads writes;
    p.device->SetWriteHook(&WriteThreads::Hook, &writes);
    p.device->HoldOutput(true);

    p.stack->MuteOn();
    p.stack->SetCallRinging();
    p.stack->MuteOff();
    p.stack->SetCallActive();
    EXPECT_EQ(p.stack->GetMuteState(), QM::MuteStateOff);
    ASSERT_TRUE(WaitUntil([&] { return p.device->HeldOutput() == 1; })) << "nothing went to the device";
    for (DWORD thread : writes.Take()) EXPECT_NE(thread, GetCurrentThreadId()) << "a write on the client's thread";

    p.device->HoldOutput(false);
    ASSERT_TRUE(p.Quiet());
    for (DWORD thread : writes.Take()) EXPECT_NE(thread, GetCurrentThreadId());
    p.device->SetWriteHook(nullptr, nullptr);
    p.Stop();
}

// The stop is seen between any two reports: with commands queued and the
// first report held, the stack ends after that one write, not one bounded
// write per report.
TEST_P(TakesNothing, StopWaitsForOneWriteAtMost) {
    Paced p(GetParam());
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.Quiet());
    p.device->ClearWrites();
    p.device->HoldOutput(true);

    p.stack->SetCallRinging();
    ASSERT_TRUE(WaitUntil([&] { return p.device->HeldOutput() == 1; }));
    p.stack->SetCallActive();
    p.stack->MuteOn();
    p.stack->SetCallIdle();
    p.Stop();
    EXPECT_EQ(p.device->Writes().size(), 1u) << "writes attempted: " << ::testing::PrintToString(Hexes(p.device->Writes()));
    p.device->HoldOutput(false);
    EXPECT_EQ(p.bus.LiveThreads(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, TakesNothing, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return FamilyName(info.param); });

}  // namespace
