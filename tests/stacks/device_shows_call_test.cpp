// What each family's device shows over its whole life, judged from the bits
// its layout gives the Ring, Off-Hook and Mute indicators (not from the
// bytes written): after every client step, a re-plug in each call state, a
// release by each route and a resume, the device shows the commanded state:
// Ring only while ringing, Off-Hook only in an active call, Mute as the mute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/telephony_shapes.h"
#include "stacks/proof_support.h"

namespace {

using namespace stacktest;
using QM::StackProbe;

const int Ringing = QM::CallRinging, Active = QM::CallActive, Idle = QM::CallIdle;

// The indicators a device shows: 1 on, 0 off, -1 no report set it yet.
struct Shown {
    int ring = -1, offHook = -1, mute = -1;
    bool operator==(const Shown& o) const { return ring == o.ring && offHook == o.offHook && mute == o.mute; }
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "ring " << s.ring << " off-hook " << s.offHook << " mute " << s.mute;
}

// One bit of one output report.
struct LedBit {
    unsigned char report;
    int byte;
    unsigned char mask;
};

struct Layout {
    const char* name;
    enum Family { Jabra, Logitech, Telephony } family;
    sim::DeviceConfig config;
    LedBit ring, offHook, mute;
    // The device putting its hook down in an active call, when the family
    // takes it as a hang-up (else empty).
    sim::Report onHook;
};

void Apply(const LedBit& bit, const sim::Report& r, int& value) {
    if (r.size() > static_cast<size_t>(bit.byte) && r[0] == bit.report) value = (r[bit.byte] & bit.mask) != 0;
}

Shown Fold(const Layout& layout, const std::vector<sim::Report>& writes, Shown shown = Shown()) {
    for (const sim::Report& r : writes) {
        Apply(layout.ring, r, shown.ring);
        Apply(layout.offHook, r, shown.offHook);
        Apply(layout.mute, r, shown.mute);
    }
    return shown;
}

sim::DeviceConfig Described(sim::UsageDescription d, unsigned short vendor, unsigned short product) {
    return sim::UsageDevice(telephonytest::Interface(vendor, product, 3), d);
}

std::vector<Layout> Layouts() {
    using namespace telephonytest;
    return {
        {"jabra_described", Layout::Jabra, proof::JabraTelephony(), {2, 1, 0x04}, {2, 1, 0x01}, {2, 1, 0x02}, {}},
        {"jabra_speak810", Layout::Jabra, Described(Speak810Telephony(), 0x0B0E, 0x2456), {2, 1, 0x04},
         {2, 1, 0x01}, {2, 1, 0x02}, {}},
        {"jabra_speak510", Layout::Jabra, Described(Speak510Telephony(), 0x0B0E, 0x0420), {3, 1, 0x08},
         {3, 1, 0x01}, {3, 1, 0x04}, {}},
        {"logitech_bitmask", Layout::Logitech, proof::LogitechTelephony(proof::kLogitechBitmaskPid),
         {0x31, 1, 0x04}, {0x31, 1, 0x02}, {0x31, 1, 0x01}, {}},
        {"logitech_separate", Layout::Logitech, proof::LogitechTelephony(proof::kLogitechSeparatePid),
         {0x18, 1, 0x01}, {0x17, 1, 0x01}, {0x09, 1, 0x01}, {0x08, 0x00}},
        {"telephony_headset", Layout::Telephony, Described(StandardHeadset(), 0x047F, 0xC056), {2, 1, 0x04},
         {2, 1, 0x02}, {2, 1, 0x01}, {0x01, 0x00}},
    };
}

class DeviceShowsCall : public ::testing::TestWithParam<Layout> {
public:
    void SetUp() override {
        device = &bus.AddDevice(GetParam().config);
        switch (GetParam().family) {
        case Layout::Jabra: stack = new QM::CQMHostStackJabra(); break;
        case Layout::Logitech: stack = new QM::CQMHostStackLogitech(); break;
        case Layout::Telephony: stack = new QM::CQMHostStackTelephony(); break;
        }
        ASSERT_TRUE(stack->Start(&sink));
        ASSERT_TRUE(Quiet());
    }
    void TearDown() override {
        Stop();
        EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
    }
    void Stop() {
        delete stack;
        stack = nullptr;
    }

    bool Quiet() {
        return WaitUntil([&] { return StackProbe::CommandsDone(*stack) && (!device->Present() || device->ReadPending()); });
    }
    int CallState() {
        switch (GetParam().family) {
        case Layout::Jabra: return StackProbe::CallState(*static_cast<QM::CQMHostStackJabra*>(stack));
        case Layout::Logitech: return StackProbe::CallState(*static_cast<QM::CQMHostStackLogitech*>(stack));
        case Layout::Telephony: return StackProbe::CallState(*static_cast<QM::CQMHostStackTelephony*>(stack));
        }
        return -1;
    }

    // The client's commands; the device must show the call and the mute
    // as the stack has them (an active call starts unmuted in some
    // families).
    void RingCall() { call = Ringing, stack->SetCallRinging(); }
    void AnswerCall() { call = Active, stack->SetCallActive(); }
    void EndCall() { call = Idle, stack->SetCallIdle(); }
    void Mute(bool on) {
        if (on) stack->MuteOn();
        else stack->MuteOff();
    }
    Shown Commanded() {
        Shown s;
        s.ring = call == Ringing;
        s.offHook = call == Active;
        s.mute = stack->GetMuteState() == QM::MuteStateOn;
        return s;
    }
    // What the device shows from the writes since `from`, on top of `base`.
    Shown Now(size_t from = 0, Shown base = Shown()) {
        std::vector<sim::Report> w = device->Writes();
        return Fold(GetParam(), std::vector<sim::Report>(w.begin() + static_cast<long>(from), w.end()), base);
    }
    // Brings the stack to a call state and mute.
    void Reach(int state, bool mute) {
        Mute(false);
        if (state == Ringing || state == Active) RingCall();
        if (state == Active) AnswerCall();
        if (state == Idle) EndCall();
        Mute(mute);
        ASSERT_TRUE(Quiet());
        ASSERT_EQ(Now(), Commanded());
    }

    sim::FakeCoreAudio audio;
    sim::Bus bus;
    sim::Device* device = nullptr;
    RecordingSink sink;
    QM::IHostHidStack* stack = nullptr;
    int call = 0;
};

const char* StateName(int s) { return s == Ringing ? "ringing" : s == Active ? "active" : "idle"; }

TEST_P(DeviceShowsCall, EveryClientStepEndsInTheCommandedState) {
    typedef DeviceShowsCall T;
    auto muteOn = [](T* t) { t->Mute(true); };
    auto muteOff = [](T* t) { t->Mute(false); };
    auto ring = [](T* t) { t->RingCall(); };
    auto answer = [](T* t) { t->AnswerCall(); };
    auto idle = [](T* t) { t->EndCall(); };
    const std::vector<std::pair<const char*, void (*)(T*)>> steps = {
        {"idle", idle},
        {"mute off", muteOff},
        {"ring", ring},
        {"mute while ringing", muteOn},
        {"unmute while ringing", muteOff},
        {"mute, then ring again", muteOn},
        {"ring", ring},
        {"answer", answer},
        {"mute in the call", muteOn},
        {"unmute in the call", muteOff},
        {"mute in the call", muteOn},
        {"idle, muted", idle},
        {"unmute while idle", muteOff},
        {"mute while idle", muteOn},
        {"unmute while idle", muteOff},
        {"ring", ring},
        {"answer", answer},
        {"idle", idle},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].second(this);
        ASSERT_TRUE(Quiet());
        EXPECT_EQ(Now(), Commanded()) << "step " << i << ": " << steps[i].first;
    }
    EXPECT_TRUE(sink.Events().empty());
}

TEST_P(DeviceShowsCall, ReplugInEachStateShowsItAndJudgesTheHookAsShown) {
    for (int state : {Ringing, Active, Idle}) {
        for (bool mute : {false, true}) {
            SCOPED_TRACE(std::string(StateName(state)) + (mute ? " muted" : ""));
            Reach(state, mute);
            device->Unplug();
            ASSERT_TRUE(sink.WaitForEvents(1, kWaitMs));
            const size_t from = device->Writes().size();
            device->Replug();
            ASSERT_TRUE(sink.WaitForEvents(2, kWaitMs));
            ASSERT_TRUE(Quiet());
            // A device that came back knows nothing of what it showed before.
            EXPECT_EQ(Now(from), Commanded());
            EXPECT_EQ(Names(sink.Events()), Names({Removed, Arrived})) << "the re-plug invents no event";
            sink.Clear();
            if (state == Active && !GetParam().onHook.empty()) {
                Deliver(*device, GetParam().onHook);
                ASSERT_TRUE(Quiet());
                EXPECT_EQ(Names(sink.Events()), Names({HangUp})) << "the first on-hook is a hang-up";
                EXPECT_EQ(CallState(), Idle);
                sink.Clear();
            }
        }
    }
}

// A query-remove that fails (another party vetoed it) gives the device back:
// opened again, shown the call, and judged as showing it.
TEST_P(DeviceShowsCall, ReopenAfterAFailedQueryRemoveJudgesTheHookAsShown) {
    Reach(Active, false);
    device->QueryRemove();
    ASSERT_TRUE(sink.WaitForEvents(1, kWaitMs));
    const size_t from = device->Writes().size();
    device->FailRemoval();
    ASSERT_TRUE(sink.WaitForEvents(2, kWaitMs));
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Names(sink.Events()), Names({Removed, Arrived}));
    EXPECT_EQ(Now(from), Commanded());
    sink.Clear();
    if (GetParam().onHook.empty()) return;
    Deliver(*device, GetParam().onHook);
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Names(sink.Events()), Names({HangUp})) << "the first on-hook is a hang-up";
}

TEST_P(DeviceShowsCall, ResumeShowsTheStateAgain) {
    Reach(Active, true);
    // The firmware's own lights after the sleep: all off.
    const size_t from = device->Writes().size();
    bus.Suspend();
    bus.Resume();
    ASSERT_TRUE(WaitUntil([&] { return device->Writes().size() > from; })) << "nothing was shown at resume";
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Now(from), Commanded());
    EXPECT_TRUE(sink.Events().empty()) << "a resume invents no event";

    // A device whose I/O fails at resume goes and comes back.
    Reach(Ringing, false);
    device->FailIoAtResume();
    bus.Resume();
    ASSERT_TRUE(sink.WaitForEvents(2, kWaitMs));
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Names(sink.Events()), Names({Removed, Arrived}));
    EXPECT_EQ(Now(), Commanded());
}

TEST_P(DeviceShowsCall, ADeviceLetGoOfShowsIdle) {
    Reach(Active, true);
    Stop();
    EXPECT_EQ(Now(), (Shown{0, 0, 0})) << "after the stack's stop";
}

// The client names the audio device of another unit of the family: the
// one held goes, shown idle, and is written nothing more.
TEST_P(DeviceShowsCall, ADeviceTheChoiceDropsShowsIdle) {
    sim::DeviceConfig other = GetParam().config;
    other.path = sim::HidPath(other.vendorId, other.productId, 7, 9);
    other.containerId = "{22222222-0000-4000-8000-000000000002}";
    sim::Device& chosen = bus.AddDevice(other);
    audio.AddEndpoint({L"Headset (the other unit)"}, L"{0.0.1.00000000}.{other}", other.containerId);
    Reach(Ringing, true);
    stack->SetAudioDevice(L"{0.0.1.00000000}.{other}");
    ASSERT_TRUE(sink.WaitForEvents(2, kWaitMs));
    EXPECT_EQ(Names(sink.Events()), Names({Removed, Arrived}));
    ASSERT_TRUE(WaitUntil([&] { return chosen.ReadPending(); }));
    EXPECT_EQ(device->OpenHandles(), 0);
    EXPECT_EQ(Now(), (Shown{0, 0, 0}));
    const size_t writes = device->Writes().size();
    Mute(false);
    RingCall();
    ASSERT_TRUE(WaitUntil([&] { return StackProbe::CommandsDone(*stack); }));
    EXPECT_EQ(device->Writes().size(), writes) << "nothing written after the release";
    EXPECT_EQ(Fold(GetParam(), chosen.Writes()), Commanded()) << "the chosen one shows the call";
}

TEST_P(DeviceShowsCall, ADeviceThatIsGoneGetsNothing) {
    Reach(Active, false);
    const size_t writes = device->Writes().size();
    device->Unplug();
    Stop();
    EXPECT_EQ(device->Writes().size(), writes);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DeviceShowsCall, ::testing::ValuesIn(Layouts()),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// A system without either suspend/resume registration: the stack runs, and
// registers nothing.
TEST(PowerWatch, MissingOnThePlatformIsNoFailure) {
    sim::FakeCoreAudio audio;
    sim::Bus bus;
    for (const char* name : {"RegisterSuspendResumeNotification", "PowerRegisterSuspendResumeNotification"})
        bus.HideExport(name);
    sim::Device& device = bus.AddDevice(proof::JabraTelephony());
    RecordingSink sink;
    {
        QM::CQMHostStackJabra stack;
        ASSERT_TRUE(stack.Start(&sink));
        EXPECT_EQ(bus.PowerRegistrations(), 0);
        bus.Resume();
        stack.MuteOn();
        EXPECT_TRUE(device.WaitForWrites(1, kWaitMs));
    }
    EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
}

TEST(PowerWatch, RegisteredFromStartToStop) {
    sim::FakeCoreAudio audio;
    sim::Bus bus;
    bus.AddDevice(proof::JabraTelephony());
    RecordingSink sink;
    {
        QM::CQMHostStackJabra stack;
        ASSERT_TRUE(stack.Start(&sink));
        EXPECT_EQ(bus.PowerRegistrations(), 1);
    }
    EXPECT_EQ(bus.PowerRegistrations(), 0) << "unregistered before the stack goes";
    EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
}

}  // namespace
