// The family stacks on collections described by their usages: a collection
// that declares the family's own reports gets the family's bytes exactly; one
// that numbers or places them otherwise (the Jabra SPEAK 510's report 03) is
// driven by its own layout, the device's controls taken as the family's
// buttons. And how a latched control (a switch) differs from a momentary or
// relative one, for every stack that reads a layout.
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "sim/telephony_shapes.h"
#include "stacks/stack_fixture.h"

namespace {

using namespace stacktest;
using namespace telephonytest;
using QM::StackProbe;

const unsigned short kJabra = 0x0B0E, kLogitech = 0x046D;
const unsigned short kSpeak510 = 0x0420, kSpeak810 = 0x2456;
const unsigned short kBitmaskProduct = 0x084C, kSeparateProduct = 0x0867;

enum Command { CmdNone, CmdRinging, CmdActive, CmdIdle, CmdMuteOn, CmdMuteOff };

void Send(QM::IHostHidStack& stack, Command command) {
    switch (command) {
    case CmdRinging: stack.SetCallRinging(); break;
    case CmdActive: stack.SetCallActive(); break;
    case CmdIdle: stack.SetCallIdle(); break;
    case CmdMuteOn: stack.MuteOn(); break;
    case CmdMuteOff: stack.MuteOff(); break;
    case CmdNone: break;
    }
}

int CallStateOf(Command command) {
    return command == CmdRinging ? QM::CallRinging : command == CmdActive ? QM::CallActive
                                                   : command == CmdIdle   ? QM::CallIdle
                                                                          : -1;
}

// A client command or a device report, with what must follow it.
struct Step {
    Command command;
    sim::Report input;
    std::vector<Event> events;
    std::vector<sim::Report> writes;
};
Step C(Command command, std::vector<sim::Report> writes) { return {command, {}, {}, std::move(writes)}; }
Step D(sim::Report input, std::vector<Event> events = {}, std::vector<sim::Report> writes = {}) {
    return {CmdNone, std::move(input), std::move(events), std::move(writes)};
}

struct LayoutCase {
    const char* name;
    unsigned short vendor, product;
    sim::UsageDescription description;
    std::vector<sim::Report> startWrites;
    std::vector<Step> steps;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// The SPEAK 510's other two collections, split from the same descriptor:
// Consumer Control (report 1) and the vendor's (reports 2 of 33 bytes, 4, 5).
sim::DeviceConfig Speak510Consumer() {
    return {.path = sim::HidPath(kJabra, kSpeak510, 1), .vendorId = kJabra, .productId = kSpeak510,
            .usagePage = 0x000C, .usage = 0x0001, .inputReportLength = 2};
}
sim::DeviceConfig Speak510Vendor() {
    return {.path = sim::HidPath(kJabra, kSpeak510, 2), .vendorId = kJabra, .productId = kSpeak510,
            .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 33, .outputReportLength = 33,
            .featureReportLength = 2};
}

// Plays a case's steps on stack S; the device's own bytes for each.
template <typename S>
class LayoutCallTest : public StackTest<S> {
protected:
    void Play(const LayoutCase& c) {
        sim::Device& consumer = this->m_bus.AddDevice(Speak510Consumer());
        sim::Device& vendor = this->m_bus.AddDevice(Speak510Vendor());
        sim::Device& device =
            this->m_bus.AddDevice(sim::UsageDevice(Interface(c.vendor, c.product, 3), c.description));
        this->Start();
        this->Settle();
        EXPECT_EQ(Hexes(device.Writes()), Hexes(c.startWrites)) << "after start";

        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            device.ClearWrites();
            this->m_sink.Clear();
            if (step.command != CmdNone) {
                Send(*this->m_stack, step.command);
                ASSERT_TRUE(device.WaitForWrites(step.writes.size(), kWaitMs)) << "step " << i;
                const int state = CallStateOf(step.command);
                if (state > 0) {
                    ASSERT_TRUE(WaitUntil([&] { return StackProbe::CallState(*this->m_stack) == state; }));
                }
            } else {
                Deliver(device, step.input);
            }
            // The indicator a report's decision shows is the command thread's.
            this->Settle();
            EXPECT_EQ(Hexes(device.Writes()), Hexes(step.writes)) << "step " << i;
            EXPECT_EQ(Names(this->m_sink.Events()), Names(step.events)) << "step " << i;
        }
        EXPECT_TRUE(vendor.Writes().empty());
        EXPECT_EQ(consumer.OpenHandles(), 0);
    }
};

// The SPEAK 810 family's bytes on a collection that declares them; the same
// call on the SPEAK 510's report 03 (Off-Hook bit 0, Mute bit 2, Ring bit 3
// out; Hook Switch bit 0, Phone Mute bit 4 in), with the reports the real
// device sent.
const LayoutCase kJabraCases[] = {
    {"speak810_declares_report_02", kJabra, kSpeak810, Speak810Telephony(), {},
     {C(CmdRinging, {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}}),
      D({0x02, 0x01, 0x00}, {Answer}),
      C(CmdActive, {{0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x03, 0x00}, {0x02, 0x01, 0x00}}),
      D({0x02, 0x07, 0x00}, {MuteOn}, {{0x02, 0x03, 0x00}}),
      D({0x02, 0x07, 0x00}, {MuteOff}, {{0x02, 0x01, 0x00}}),
      C(CmdMuteOn, {{0x02, 0x03, 0x00}}),
      C(CmdIdle, {{0x02, 0x00, 0x00}, {0x02, 0x02, 0x00}}),  // no call, still muted
      C(CmdRinging, {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}, {0x02, 0x06, 0x00}}),
      D({0x02, 0x10, 0x00}, {HangUp})}},

    {"speak510_report_03", kJabra, kSpeak510, Speak510Telephony(), {},
     {C(CmdRinging, {{0x03, 0x08, 0x00}}),  // the state, not the family's steps towards it
      D({0x03, 0x02, 0x00}),  // a line usage alone
      D({0x03, 0x03, 0x00}, {Answer}),
      C(CmdActive, {{0x03, 0x01, 0x00}}),
      D({0x03, 0x13, 0x00}, {MuteOn}, {{0x03, 0x05, 0x00}}),
      D({0x03, 0x03, 0x00}),  // released: relative, no press
      D({0x03, 0x13, 0x00}, {MuteOff}, {{0x03, 0x01, 0x00}}),
      D({0x03, 0x03, 0x00}),
      D({0x03, 0x23, 0x00}, {Hold}),  // Flash: a request the host hands on only when asked
      D({0x03, 0x03, 0x00}),
      C(CmdMuteOn, {{0x03, 0x05, 0x00}}),
      C(CmdMuteOff, {{0x03, 0x01, 0x00}}),
      D({0x03, 0x02, 0x00}),  // on-hook: the family reports no hang-up in a call
      C(CmdIdle, {{0x03, 0x00, 0x00}}),
      C(CmdRinging, {{0x03, 0x08, 0x00}}),
      D({0x02, 0x01, 0x00}),  // the family's own answer is not this device's
      D({0x03, 0x01, 0x00}, {Answer})}},
};

class JabraLayoutTest : public LayoutCallTest<QM::CQMHostStackJabra>,
                        public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(JabraLayoutTest, PlaysCall) { Play(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, JabraLayoutTest, ::testing::ValuesIn(kJabraCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// Report 3 in (Hook Switch bit 0, Phone Mute bit 1, Drop bit 2) and report 4
// out (Mute bit 0, Off-Hook bit 1, Ring bit 2), 3 bytes each: neither
// style's ids nor lengths.
sim::UsageDescription OtherIdsAndLengths() {
    return {kTelephony, kHeadset,
            {In(3, kTelephony, kHook, 0), In(3, kTelephony, kPhoneMute, 1), In(3, kTelephony, kDrop, 2),
             Pad(HidP_Input, 3, 16), Out(4, kLed, kLedMute, 0), Out(4, kLed, kLedOffHook, 1), Out(4, kLed, kLedRing, 2),
             Pad(HidP_Output, 4, 16)}};
}

// The styles' own reports, declared: input 8, the flag byte; out 0x31, or
// 0x09, 0x17, 0x18 and 0x20 with the LED in bit 0.
sim::UsageDescription BitmaskDeclared() {
    return {kTelephony, kHeadset,
            {In(8, kTelephony, kHook, 0), In(8, kTelephony, kPhoneMute, 4), Out(0x31, kLed, kLedMute, 0),
             Out(0x31, kLed, kLedOffHook, 1), Out(0x31, kLed, kLedRing, 2), Pad(HidP_Output, 0x31, 8)}};
}
sim::UsageDescription SeparateDeclared() {
    return {kTelephony, kHeadset,
            {In(8, kTelephony, kHook, 0), In(8, kTelephony, kPhoneMute, 4), Out(0x09, kLed, kLedMute, 0),
             Pad(HidP_Output, 0x09, 8), Out(0x17, kLed, kLedOffHook, 0), Pad(HidP_Output, 0x17, 8),
             Out(0x18, kLed, kLedRing, 0), Pad(HidP_Output, 0x18, 8), Out(0x20, kLed, 0x20, 0),
             Pad(HidP_Output, 0x20, 8)}};
}

const LayoutCase kLogitechCases[] = {
    {"bitmask_declares_report_31", kLogitech, kBitmaskProduct, BitmaskDeclared(), {{0x31, 0x00}},
     {C(CmdRinging, {{0x31, 0x04}}),
      D({0x08, 0x03}, {Answer}),
      C(CmdActive, {{0x31, 0x02}}),
      D({0x08, 0x10}, {MuteOn}),
      C(CmdMuteOff, {{0x31, 0x02}}),
      C(CmdIdle, {{0x31, 0x00}})}},

    {"separate_declares_its_reports", kLogitech, kSeparateProduct, SeparateDeclared(), {{0x09, 0x00}},
     {C(CmdRinging, {{0x17, 0x00}, {0x20, 0x00}, {0x18, 0x01}}),
      D({0x08, 0x01}, {Answer}),
      C(CmdActive, {{0x17, 0x01}, {0x18, 0x00}}),
      D({0x08, 0x11}, {MuteOn}),
      C(CmdMuteOn, {{0x09, 0x01}}),
      D({0x08, 0x00}, {HangUp}),
      C(CmdIdle, {{0x17, 0x00}, {0x18, 0x00}})}},

    {"bitmask_product_other_ids", kLogitech, kBitmaskProduct, OtherIdsAndLengths(), {{0x04, 0x00, 0x00}},
     {C(CmdRinging, {{0x04, 0x04, 0x00}}),
      D({0x08, 0x03}),  // the style's own report is not this device's
      D({0x03, 0x01, 0x00}, {Answer}),
      C(CmdActive, {{0x04, 0x02, 0x00}}),
      D({0x03, 0x03, 0x00}, {MuteOn}),  // Logitech leaves the indicator to the client
      D({0x03, 0x01, 0x00}),
      C(CmdMuteOn, {{0x04, 0x03, 0x00}}),
      D({0x03, 0x00, 0x00}),  // the bitmask style reports no hang-up in a call
      C(CmdIdle, {{0x04, 0x01, 0x00}}),
      C(CmdRinging, {{0x04, 0x05, 0x00}}),
      D({0x03, 0x04, 0x00}, {HangUp})}},  // Drop rejects

    {"separate_product_other_ids", kLogitech, kSeparateProduct, OtherIdsAndLengths(), {{0x04, 0x00, 0x00}},
     {C(CmdRinging, {{0x04, 0x00, 0x00}, {0x04, 0x04, 0x00}}),  // Hold has no indicator here
      D({0x03, 0x01, 0x00}, {Answer}),
      C(CmdActive, {{0x04, 0x06, 0x00}, {0x04, 0x02, 0x00}}),
      D({0x03, 0x03, 0x00}, {MuteOn}),
      D({0x03, 0x01, 0x00}),
      C(CmdMuteOff, {{0x04, 0x02, 0x00}}),
      D({0x03, 0x00, 0x00}, {HangUp}),
      C(CmdIdle, {{0x04, 0x00, 0x00}, {0x04, 0x00, 0x00}}),
      D({0x03, 0x02, 0x00}, {MuteOn})}},  // Logitech's mute acts in every call state
};

class LogitechLayoutTest : public LayoutCallTest<QM::CQMHostStackLogitech>,
                           public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LogitechLayoutTest, PlaysCall) { Play(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, LogitechLayoutTest, ::testing::ValuesIn(kLogitechCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// ---- latching controls ----

enum Kind { Latched, Momentary, RelativeNoPreferred };
enum Family { Telephony, Jabra };

// A headset whose Phone Mute and Hook Switch are of that kind: report 1 in,
// Hook Switch bit 0, Phone Mute bit 1; report 2 out, Mute, Off-Hook, Ring.
sim::UsageDescription HeadsetWith(Kind kind) {
    const bool latched = kind != Momentary, relative = kind == RelativeNoPreferred;
    return {kTelephony, kHeadset,
            {Declared(HidP_Input, 1, kTelephony, kHook, 0, false, relative, latched),
             Declared(HidP_Input, 1, kTelephony, kPhoneMute, 1, false, relative, latched), Pad(HidP_Input, 1, 8),
             Out(2, kLed, kLedMute, 0), Out(2, kLed, kLedOffHook, 1), Out(2, kLed, kLedRing, 2),
             Pad(HidP_Output, 2, 8)}};
}

struct LatchCase {
    const char* name;
    Kind kind;
    int callState;
    int muteState;
    bool hookFrom, hookTo;  // the Hook Switch before and in the report
    bool muteFrom, muteTo;  // the Phone Mute likewise
    std::vector<Event> telephonyEvents;
    std::vector<Event> jabraEvents;  // a SPEAK 510-like device of the Jabra stack
    int muteAfter;
};

void PrintTo(const LatchCase& c, std::ostream* os) { *os << c.name; }

const int Ringing = QM::CallRinging, Active = QM::CallActive, Idle = QM::CallIdle;
const int On = QM::MuteStateOn, Off = QM::MuteStateOff;

const LatchCase kLatchCases[] = {
    // A switch: the state it goes to, against the client's.
    {"switch_on_client_muted", Latched, Active, On, true, true, false, true, {}, {}, On},
    {"switch_off_client_muted", Latched, Active, On, true, true, true, false, {MuteOff}, {MuteOff}, Off},
    {"switch_on_client_unmuted", Latched, Active, Off, true, true, false, true, {MuteOn}, {MuteOn}, On},
    {"switch_off_client_unmuted", Latched, Active, Off, true, true, true, false, {}, {}, Off},
    {"switch_on_ringing", Latched, Ringing, Off, false, false, false, true, {}, {}, Off},
    {"switch_off_ringing", Latched, Ringing, On, false, false, true, false, {}, {}, On},
    {"switch_on_idle", Latched, Idle, Off, false, false, false, true, {}, {}, Off},
    {"switch_off_idle", Latched, Idle, On, false, false, true, false, {}, {}, On},
    // A button: each press toggles, a release is nothing.
    {"press_client_muted", Momentary, Active, On, true, true, false, true, {MuteOff}, {MuteOff}, Off},
    {"press_client_unmuted", Momentary, Active, Off, true, true, false, true, {MuteOn}, {MuteOn}, On},
    {"release_client_muted", Momentary, Active, On, true, true, true, false, {}, {}, On},
    {"press_ringing", Momentary, Ringing, Off, false, false, false, true, {}, {}, Off},
    {"press_idle", Momentary, Idle, On, false, false, false, true, {}, {}, On},
    // Relative with no preferred state: still a button.
    {"relative_press_client_muted", RelativeNoPreferred, Active, On, true, true, false, true, {MuteOff}, {MuteOff},
     Off},
    {"relative_release_client_unmuted", RelativeNoPreferred, Active, Off, true, true, true, false, {}, {}, Off},
    // The Hook Switch of either kind is a state: lifted answers a ringing
    // call; put down ends an active one (the Jabra family reports no
    // hang-up in a call); the state the call already has is nothing.
    {"hook_switch_lifted_ringing", Latched, Ringing, Off, false, true, false, false, {Answer}, {Answer}, Off},
    {"hook_switch_down_active", Latched, Active, Off, true, false, false, false, {HangUp}, {}, Off},
    {"hook_switch_lifted_active", Latched, Active, Off, false, true, false, false, {}, {}, Off},
    {"hook_switch_down_ringing", Latched, Ringing, Off, true, false, false, false, {}, {}, Off},
    {"hook_switch_lifted_idle", Latched, Idle, Off, false, true, false, false, {}, {}, Off},
    {"hook_button_pressed_ringing", Momentary, Ringing, Off, false, true, false, false, {Answer}, {Answer}, Off},
    {"hook_button_released_active", Momentary, Active, Off, true, false, false, false, {HangUp}, {}, Off},
};

sim::Report LatchReport(bool hook, bool mute) {
    return {0x01, static_cast<unsigned char>((hook ? 0x01 : 0x00) | (mute ? 0x02 : 0x00))};
}

template <typename S>
class LatchTest : public StackTest<S> {
protected:
    void Run(const LatchCase& c, const std::vector<Event>& events) {
        sim::Device& device = this->m_bus.AddDevice(
            sim::UsageDevice(Interface(std::is_same<S, QM::CQMHostStackJabra>::value ? kJabra : 0x1234, 0x5678, 3),
                             HeadsetWith(c.kind)));
        this->Start();
        // The controls' state before, set with no call (nothing acts then).
        StackProbe::SetCallState(*this->m_stack, QM::CallIdle);
        if (c.hookFrom || c.muteFrom) Deliver(device, LatchReport(c.hookFrom, c.muteFrom));
        StackProbe::SetCallState(*this->m_stack, c.callState);
        StackProbe::SetMuteState(*this->m_stack, c.muteState);
        this->m_sink.Clear();

        Deliver(device, LatchReport(c.hookTo, c.muteTo));
        EXPECT_EQ(Names(this->m_sink.Events()), Names(events));
        EXPECT_EQ(this->m_stack->GetMuteState(), c.muteAfter);
    }
};

class TelephonyLatchTest : public LatchTest<QM::CQMHostStackTelephony>,
                           public ::testing::WithParamInterface<LatchCase> {};
TEST_P(TelephonyLatchTest, SwitchIsAState) { Run(GetParam(), GetParam().telephonyEvents); }
INSTANTIATE_TEST_SUITE_P(Table, TelephonyLatchTest, ::testing::ValuesIn(kLatchCases),
                         [](const ::testing::TestParamInfo<LatchCase>& info) { return info.param.name; });

class JabraLatchTest : public LatchTest<QM::CQMHostStackJabra>, public ::testing::WithParamInterface<LatchCase> {};
TEST_P(JabraLatchTest, SwitchIsAState) { Run(GetParam(), GetParam().jabraEvents); }
INSTANTIATE_TEST_SUITE_P(Table, JabraLatchTest, ::testing::ValuesIn(kLatchCases),
                         [](const ::testing::TestParamInfo<LatchCase>& info) { return info.param.name; });

}  // namespace
