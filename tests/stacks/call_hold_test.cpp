// A held call over each family's layouts, judged from the bits its layout
// gives the Ring, Off-Hook, Mute and Hold indicators: hold and resume keep
// the mute; Flash and Hold ask for hold in an active call and for resume in
// a held one, Redial for a redial with no call, each once per press and
// never changing the call; on-hook in a held call ends it, but not the
// on-hook a device echoes as its Off-Hook light goes dark; a device away
// during the hold comes back shown held. What the device offers is what
// its descriptor declares, and nothing where it cannot be read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "sim/telephony_shapes.h"
#include "stacks/proof_support.h"

namespace {

using namespace stacktest;
using QM::StackProbe;

const int Ringing = QM::CallRinging, Active = QM::CallActive, Idle = QM::CallIdle, Held = QM::CallHeld;

struct Shown {
    int ring = -1, offHook = -1, mute = -1, hold = -1;
    bool operator==(const Shown& o) const {
        return ring == o.ring && offHook == o.offHook && mute == o.mute && hold == o.hold;
    }
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "ring " << s.ring << " off-hook " << s.offHook << " mute " << s.mute << " hold " << s.hold;
}

struct LedBit {
    unsigned char report;  // 0: the layout has no such light
    int byte;
    unsigned char mask;
};

// What the user does, as the device reports it; `hookOff` is where the hook
// is when the user starts.
typedef std::function<std::vector<sim::Report>(bool hookOff)> Press;

struct Layout {
    const char* name;
    enum Family { Jabra, Logitech, Telephony } family;
    sim::DeviceConfig config;
    LedBit ring, offHook, mute, hold;
    unsigned actions;    // what it offers (CallActionBits)
    bool keepsOffHook;   // a held call keeps Off-Hook lit
    // The hook put in a state (empty: the layout reports no hook).
    std::function<sim::Report(bool offHook)> hook;
    Press flash, holdButton, redial;  // empty: no such control
    // Its hook is read through its layout, and a device answered in the
    // client may report it down throughout (Jabra's own report 02 follows
    // Off-Hook instead).
    bool layoutHook = false;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

void Apply(const LedBit& bit, const sim::Report& r, int& value) {
    if (bit.report && r.size() > static_cast<size_t>(bit.byte) && r[0] == bit.report)
        value = (r[bit.byte] & bit.mask) != 0;
}

Shown Fold(const Layout& layout, const std::vector<sim::Report>& writes, Shown shown = Shown()) {
    for (const sim::Report& r : writes) {
        Apply(layout.ring, r, shown.ring);
        Apply(layout.offHook, r, shown.offHook);
        Apply(layout.mute, r, shown.mute);
        Apply(layout.hold, r, shown.hold);
    }
    return shown;
}

sim::DeviceConfig Described(sim::UsageDescription d, unsigned short vendor, unsigned short product) {
    return sim::UsageDevice(telephonytest::Interface(vendor, product, 3), d);
}

unsigned char B(bool on, unsigned char bit) { return on ? bit : 0; }

// A momentary button in report `id`, byte 1, with the hook bit as it is.
Press Momentary(unsigned char id, unsigned char hookBit, unsigned char bit, size_t size) {
    return [=](bool hookOff) {
        sim::Report down(size, 0), up(size, 0);
        down[0] = up[0] = id;
        down[1] = static_cast<unsigned char>(B(hookOff, hookBit) | bit);
        up[1] = B(hookOff, hookBit);
        return std::vector<sim::Report>{down, up};
    };
}

std::function<sim::Report(bool)> Hook(unsigned char id, unsigned char bit, size_t size) {
    return [=](bool offHook) {
        sim::Report r(size, 0);
        r[0] = id;
        r[1] = B(offHook, bit);
        return r;
    };
}

// The holding headset's Hold button latches: each press moves it.
Press LatchedHold() {
    auto down = std::make_shared<bool>(false);
    return [down](bool) {
        *down = !*down;
        return std::vector<sim::Report>{{0x03, static_cast<unsigned char>(*down ? 1 : 0)}};
    };
}

const unsigned kHold = QM::kCanHold, kRedial = QM::kCanRedial;

std::vector<Layout> Layouts() {
    using namespace telephonytest;
    const unsigned short kPoly = 0x047F;
    return {
        // Jabra's own report 02 where no descriptor can be read: nothing new.
        {"jabra_unread", Layout::Jabra, proof::JabraTelephony(), {2, 1, 0x04}, {2, 1, 0x01}, {2, 1, 0x02},
         {2, 1, 0x08}, 0, true, Hook(2, 0x01, 3), Momentary(2, 0x01, 0x08, 3), {}, {}},
        {"jabra_speak810", Layout::Jabra, Described(Speak810HoldTelephony(), 0x0B0E, 0x2456), {2, 1, 0x04},
         {2, 1, 0x01}, {2, 1, 0x02}, {2, 1, 0x08}, kHold, true, Hook(2, 0x01, 3), Momentary(2, 0x01, 0x08, 3), {},
         {}},
        {"jabra_speak510", Layout::Jabra, Described(Speak510Telephony(), 0x0B0E, 0x0420), {3, 1, 0x08},
         {3, 1, 0x01}, {3, 1, 0x04}, {3, 1, 0x10}, kHold | kRedial, true, Hook(3, 0x01, 3),
         Momentary(3, 0x01, 0x20, 3), {}, Momentary(3, 0x01, 0x40, 3), true},
        {"logitech_separate", Layout::Logitech,
         Described(LogitechSeparateTelephony(), 0x046D, proof::kLogitechSeparatePid), {0x18, 1, 0x01},
         {0x17, 1, 0x01}, {0x09, 1, 0x01}, {0x20, 1, 0x01}, kHold | kRedial, true, Hook(8, 0x01, 2),
         Momentary(8, 0x01, 0x04, 2), {}, Momentary(8, 0x01, 0x08, 2), true},
        {"logitech_separate_unread", Layout::Logitech, proof::LogitechTelephony(proof::kLogitechSeparatePid),
         {0x18, 1, 0x01}, {0x17, 1, 0x01}, {0x09, 1, 0x01}, {0x20, 1, 0x01}, 0, true, Hook(8, 0x01, 2),
         Momentary(8, 0x01, 0x04, 2), {}, {}},
        {"logitech_bitmask", Layout::Logitech, proof::LogitechTelephony(proof::kLogitechBitmaskPid),
         {0x31, 1, 0x04}, {0x31, 1, 0x02}, {0x31, 1, 0x01}, {0, 0, 0}, 0, true, {}, {}, {}, {}},
        {"telephony_headset", Layout::Telephony, Described(StandardHeadset(), kPoly, 0xC056), {2, 1, 0x04},
         {2, 1, 0x02}, {2, 1, 0x01}, {0, 0, 0}, 0, true, Hook(1, 0x01, 2), {}, {}, {}, true},
        {"telephony_holding", Layout::Telephony, Described(HoldingHeadset(), kPoly, 0xC057), {2, 1, 0x04},
         {2, 1, 0x02}, {2, 1, 0x01}, {2, 1, 0x08}, kHold | kRedial, false, Hook(1, 0x01, 2),
         Momentary(1, 0x01, 0x04, 2), LatchedHold(), Momentary(1, 0x01, 0x08, 2), true},
        {"telephony_speak510", Layout::Telephony, Described(Speak510Telephony(), 0x0B0E, 0x0420), {3, 1, 0x08},
         {3, 1, 0x01}, {3, 1, 0x04}, {3, 1, 0x10}, kHold | kRedial, true, Hook(3, 0x01, 3),
         Momentary(3, 0x01, 0x20, 3), {}, Momentary(3, 0x01, 0x40, 3), true},
    };
}

class CallHold : public ::testing::TestWithParam<Layout> {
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
        delete stack;
        EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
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
    bool HoldLed() const { return GetParam().hold.report && (GetParam().actions & kHold); }
    // What the device must show for a call state and mute.
    Shown Expected(int state, bool muted) const {
        Shown s;
        s.ring = state == Ringing;
        s.offHook = state == Active || (state == Held && GetParam().keepsOffHook);
        s.mute = muted;
        if (HoldLed()) s.hold = state == Held;
        return s;
    }
    Shown Now(size_t from = 0) {
        std::vector<sim::Report> w = device->Writes();
        Shown s = Fold(GetParam(), std::vector<sim::Report>(w.begin() + static_cast<long>(from), w.end()));
        // A light starts dark; one the device does not offer is never lit.
        if (HoldLed() && s.hold == -1) s.hold = 0;
        if (!HoldLed() && s.hold == 1) s.hold = 99;
        if (!HoldLed() && s.hold == 0) s.hold = -1;
        return s;
    }
    bool Muted() { return stack->GetMuteState() == QM::MuteStateOn; }
    // Where the device's hook is when it shows a call state.
    bool HookOff(int state) const {
        return state == Active || (state == Held && GetParam().keepsOffHook);
    }
    // A device whose hook follows its Off-Hook light moves it with the
    // light: lifted in the active call, put down by a hold that clears it.
    void Reach(int state, bool mute) {
        sink.Clear();
        stack->MuteOff();
        if (state != Idle) stack->SetCallRinging();
        if (state == Active || state == Held) {
            stack->SetCallActive();
            ASSERT_TRUE(Quiet());
            if (GetParam().hook) Deliver(*device, GetParam().hook(true));
        }
        if (state == Idle) stack->SetCallIdle();
        if (mute) stack->MuteOn();
        if (state == Held) {
            stack->SetCallHeld();
            ASSERT_TRUE(Quiet());
            if (GetParam().hook && !GetParam().keepsOffHook) Deliver(*device, GetParam().hook(false));
        }
        ASSERT_TRUE(Quiet());
        ASSERT_EQ(Now(), Expected(state, mute));
        ASSERT_EQ(CallState(), state);
        EXPECT_TRUE(sink.Events().empty()) << "the hook's echo is no event";
        sink.Clear();
    }
    void Play(const std::vector<sim::Report>& reports) {
        for (const sim::Report& r : reports) Deliver(*device, r);
    }

    sim::FakeCoreAudio audio;
    sim::Bus bus;
    sim::Device* device = nullptr;
    RecordingSink sink;
    QM::IHostHidStack* stack = nullptr;
};

const char* StateName(int s) {
    return s == Ringing ? "ringing" : s == Active ? "active" : s == Held ? "held" : "idle";
}

TEST_P(CallHold, OffersWhatItsDescriptorDeclares) {
    EXPECT_EQ(stack->CallActions(), GetParam().actions);
    device->Unplug();
    ASSERT_TRUE(sink.WaitForEvents(1, kWaitMs));
    EXPECT_EQ(stack->CallActions(), 0u) << "no device, nothing offered";
}

TEST_P(CallHold, HoldAndResumeKeepTheMute) {
    for (bool mute : {false, true}) {
        SCOPED_TRACE(mute ? "muted" : "live");
        Reach(Active, mute);
        stack->SetCallHeld();
        ASSERT_TRUE(Quiet());
        EXPECT_EQ(Now(), Expected(Held, mute)) << "held";
        EXPECT_EQ(Muted(), mute);
        stack->SetCallActive();
        ASSERT_TRUE(Quiet());
        EXPECT_EQ(Now(), Expected(Active, mute)) << "resumed";
        EXPECT_EQ(Muted(), mute) << "the mute is kept across the hold";
        EXPECT_TRUE(sink.Events().empty());
        // Idle from a hold puts every call light out.
        stack->SetCallHeld();
        stack->SetCallIdle();
        ASSERT_TRUE(Quiet());
        EXPECT_EQ(Now(), Expected(Idle, mute)) << "ended while held";
    }
}

TEST_P(CallHold, ButtonsAskOncePerPressAndLeaveTheCall) {
    const Layout& l = GetParam();
    const bool canHold = (l.actions & kHold) != 0, canRedial = (l.actions & kRedial) != 0;
    struct Button {
        const char* name;
        Press press;
        std::vector<Event> (*expected)(int state, bool can);
        bool can;
    };
    auto holdOrResume = [](int state, bool can) {
        if (!can) return std::vector<Event>{};
        return state == Active ? std::vector<Event>{Hold} : state == Held ? std::vector<Event>{Resume} : std::vector<Event>{};
    };
    auto redial = [](int state, bool can) { return can && state == Idle ? std::vector<Event>{Redial} : std::vector<Event>{}; };
    const Button buttons[] = {{"flash", l.flash, holdOrResume, canHold},
                              {"hold", l.holdButton, holdOrResume, canHold},
                              {"redial", l.redial, redial, canRedial}};
    for (const Button& b : buttons) {
        if (!b.press) continue;
        for (int state : {Idle, Ringing, Active, Held}) {
            SCOPED_TRACE(std::string(b.name) + " while " + StateName(state));
            Reach(state, state == Held);
            const size_t writes = device->Writes().size();
            for (int press = 0; press < 2; ++press) {
                Play(b.press(HookOff(state)));
                ASSERT_TRUE(Quiet());
                std::vector<Event> want = b.expected(state, b.can);
                if (press) {
                    std::vector<Event> first = want;
                    want.insert(want.end(), first.begin(), first.end());
                }
                EXPECT_EQ(Names(sink.Events()), Names(want)) << "press " << press + 1;
            }
            EXPECT_EQ(CallState(), state) << "the client commands the next state";
            EXPECT_EQ(device->Writes().size(), writes) << "a request shows nothing";
            EXPECT_EQ(Muted(), state == Held);
        }
    }
}

// On-hook ends a held call; on a device whose hook follows its Off-Hook
// light the on-hook that a hold brings is no hang-up (Reach plays it).
TEST_P(CallHold, OnHookWhileHeldHangsUp) {
    const Layout& l = GetParam();
    if (!l.hook) GTEST_SKIP() << "no hook on this layout";
    Reach(Held, false);
    EXPECT_TRUE(sink.Events().empty()) << "the echo of the hold is no event";
    if (!l.keepsOffHook) {
        Deliver(*device, l.hook(true));  // lifted while held: no event either
        EXPECT_TRUE(sink.Events().empty());
    }
    Deliver(*device, l.hook(false));
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Names(sink.Events()), Names({HangUp}));
    EXPECT_EQ(CallState(), Idle);
    EXPECT_EQ(Now(), Expected(Idle, false)) << "the device shows the call it ended";
}

// The release of the Flash that asked for the hold may be read after the
// client held the call: it moves no hook, so the echo of the hold that
// follows is still no hang-up, and the user's own on-hook still is one.
TEST_P(CallHold, ALateReleaseOfFlashIsNoLift) {
    const Layout& l = GetParam();
    if (!l.hook || !l.flash || !(l.actions & kHold)) GTEST_SKIP() << "no Flash to hold with";
    Reach(Active, false);
    const std::vector<sim::Report> press = l.flash(true);
    Deliver(*device, press.front());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Names(sink.Events()), Names({Hold}));
    stack->SetCallHeld();
    ASSERT_TRUE(Quiet());
    Deliver(*device, press.back());  // let go of, after the hold
    if (!l.keepsOffHook) Deliver(*device, l.hook(false));  // the echo
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Names(sink.Events()), Names({Hold})) << "neither the release nor the echo is an event";
    if (!l.keepsOffHook) Deliver(*device, l.hook(true));
    Deliver(*device, l.hook(false));
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Names(sink.Events()), Names({Hold, HangUp}));
}

// A call answered in the client on a device whose hook stays down (no
// echo): a hold changes nothing of its hook, so a Flash that repeats it
// resumes, and no hang-up is made of it.
TEST_P(CallHold, AHookNeverLiftedIsNoHangUpWhenHeld) {
    const Layout& l = GetParam();
    if (!l.layoutHook || !l.flash) GTEST_SKIP() << "the hook is not read through a layout";
    stack->SetCallRinging();
    stack->SetCallActive();
    stack->SetCallHeld();
    ASSERT_TRUE(Quiet());
    Play(l.flash(false));
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Names(sink.Events()), (l.actions & kHold) ? Names({Resume}) : Names({}));
    EXPECT_EQ(CallState(), Held);
}

TEST_P(CallHold, HeldWhileAwayIsShownHeldOnReturn) {
    Reach(Active, true);
    device->Unplug();
    ASSERT_TRUE(sink.WaitForEvents(1, kWaitMs));
    stack->SetCallHeld();
    const size_t from = device->Writes().size();
    device->Replug();
    ASSERT_TRUE(sink.WaitForEvents(2, kWaitMs));
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Now(from), Expected(Held, true));
    EXPECT_EQ(Names(sink.Events()), Names({Removed, Arrived}));
    sink.Clear();
    const Layout& l = GetParam();
    if (!l.hook) return;
    // Judged as showing the hold: the echo of a dark Off-Hook is no hang-up,
    // the hook put down beside a lit one is.
    Deliver(*device, l.hook(false));
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Names(sink.Events()), l.keepsOffHook ? Names({HangUp}) : Names({}));
}

TEST_P(CallHold, ALetGoHeldDeviceShowsIdle) {
    Reach(Held, true);
    delete stack;
    stack = nullptr;
    Shown idle = Expected(Idle, false);
    EXPECT_EQ(Now(), idle);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CallHold, ::testing::ValuesIn(Layouts()),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// The client's side: every OnCallAction, in order.
class ActionClient : public IQMHostCallback {
public:
    void OnCallAction(int action, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_actions.push_back(action);
    }
    void OnStatusChanged(int, const unsigned char*) override {}
    std::vector<int> Actions() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_actions;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_actions;
};

// Through the host on a device that offers everything: a client that did
// not ask hears no hold, resume or redial, and its device gets nothing more
// for a press than before; one that asks hears each press once, across a
// stack switch, and the device shows the hold it commands.
TEST(CallActions, ReachOnlyAClientThatAsked) {
    sim::FakeCoreAudio audio;
    sim::Bus bus;
    sim::Device& device = bus.AddDevice(
        sim::UsageDevice(telephonytest::Interface(0x047F, 0xC057, 3), telephonytest::HoldingHeadset()));
    ActionClient client;
    IQMHost* host = CreateQMHost(&client);
    ASSERT_TRUE(host->SelectStack(kStackIdTelephony));
    auto stack = [&] { return static_cast<QM::CQMHostHidImp*>(host)->StackForTesting(); };
    auto settle = [&] { ASSERT_TRUE(WaitUntil([&] { return StackProbe::CommandsDone(*stack()); })); };
    unsigned char offered = 0xAA;
    ASSERT_TRUE(host->Query(HostItemCallActions, &offered));
    EXPECT_EQ(offered, HostCanHold | HostCanRedial);
    auto call = [&](unsigned char state) {
        host->Control(HostItemCallState, &state);
        settle();
    };
    const sim::Report hookOff = {0x01, 0x01}, flash = {0x01, 0x05}, redial = {0x01, 0x08}, up = {0x01, 0x00};

    call(HostCallRinging);
    Deliver(device, hookOff);  // answer
    call(HostCallActive);
    size_t writes = device.Writes().size();
    Deliver(device, flash);
    Deliver(device, hookOff);
    settle();
    call(HostCallIdle);
    Deliver(device, up);  // the hook put down: the call had ended
    writes = device.Writes().size();
    Deliver(device, redial);
    Deliver(device, up);
    settle();
    EXPECT_EQ(device.Writes().size(), writes) << "a press the client did not ask for shows nothing";
    EXPECT_EQ(client.Actions(), (std::vector<int>{HostActionAnswer})) << "without asking";

    const unsigned char on = 1;
    host->Control(HostItemCallActions, &on);
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    ASSERT_TRUE(host->SelectStack(kStackIdTelephony));  // the request is kept across the switch
    call(HostCallRinging);
    Deliver(device, hookOff);
    call(HostCallActive);
    Deliver(device, flash);
    Deliver(device, hookOff);
    call(HostCallHeld);
    EXPECT_EQ(Fold(Layouts()[7], device.Writes()).hold, 1) << "the device shows the hold";
    Deliver(device, {0x01, 0x04});  // Flash with the hook down, as the hold left it
    Deliver(device, up);
    call(HostCallActive);
    Deliver(device, hookOff);
    call(HostCallIdle);
    Deliver(device, up);
    Deliver(device, redial);
    Deliver(device, up);
    settle();
    DestroyQMHost(host);
    EXPECT_EQ(client.Actions(), (std::vector<int>{HostActionAnswer, HostActionAnswer, HostActionHold,
                                                  HostActionResume, HostActionRedial}));
    EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
}

}  // namespace
