// The telephony stack on the simulated bus: devices of several report
// layouts, each driven through a call report by report and callback by
// callback; which interface it takes; what it does without the parser.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "stacks/stack_fixture.h"
#include "sim/telephony_shapes.h"

namespace {

using namespace stacktest;
using namespace telephonytest;
using QM::CQMHostStackTelephony;
using QM::StackProbe;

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

struct ShapeCase {
    const char* name;
    sim::UsageDescription description;
    std::vector<sim::Report> startWrites;
    std::vector<Step> steps;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

sim::UsageDescription Latched(sim::UsageDescription d) {
    for (sim::UsageField& f : d.fields) {
        if (f.page == kTelephony && f.usage == kPhoneMute) f.latched = true;
    }
    return d;
}

const ShapeCase kShapes[] = {
    {"standard_headset", StandardHeadset(), {{0x02, 0x00}},
     {C(CmdRinging, {{0x02, 0x04}}),
      D({0x01, 0x01}, {Answer}, {{0x02, 0x02}}),
      D({0x01, 0x01}),  // the same state again: no event
      C(CmdActive, {{0x02, 0x02}}),
      D({0x01, 0x03}, {MuteOn}, {{0x02, 0x03}}),
      D({0x01, 0x01}),  // momentary: the release is no press
      D({0x01, 0x03}, {MuteOff}, {{0x02, 0x02}}),
      D({0x01, 0x01}),
      C(CmdMuteOn, {{0x02, 0x03}}),
      D({0x01, 0x00}, {HangUp}, {{0x02, 0x01}}),
      C(CmdIdle, {{0x02, 0x01}}),
      D({0x01, 0x02}),  // a mute press outside a call
      D({0x01, 0x00}),
      C(CmdRinging, {{0x02, 0x05}}),
      D({0x01, 0x00}),
      D({0x01, 0x01}, {Answer}, {{0x02, 0x03}})}},

    {"all_usages_in_one_report",
     {kTelephony, kPhone,
      {In(1, kTelephony, kHook, 0), In(1, kTelephony, kPhoneMute, 1), In(1, kTelephony, kDrop, 2),
       Out(1, kLed, kLedRing, 0), Out(1, kLed, kLedOffHook, 1), Out(1, kLed, kLedMute, 2)}},
     {{0x01, 0x00}},
     {C(CmdRinging, {{0x01, 0x01}}),
      D({0x01, 0x04}, {HangUp}, {{0x01, 0x00}}),  // Drop while ringing rejects
      D({0x01, 0x00}),
      C(CmdIdle, {{0x01, 0x00}}),
      C(CmdRinging, {{0x01, 0x01}}),
      D({0x01, 0x01}, {Answer}, {{0x01, 0x02}}),
      C(CmdActive, {{0x01, 0x02}}),
      D({0x01, 0x03}, {MuteOn}, {{0x01, 0x06}}),  // the off-hook indicator kept
      D({0x01, 0x01}),
      D({0x01, 0x05}, {HangUp}, {{0x01, 0x04}}),  // Drop in a call hangs up, mute kept
      D({0x01, 0x00}),                            // the hook falls with no call
      C(CmdIdle, {{0x01, 0x04}}),
      C(CmdMuteOff, {{0x01, 0x00}})}},

    {"no_report_ids", UnnumberedSpeakerphone(), {{0x00, 0x00, 0x00}},
     {C(CmdRinging, {{0x00, 0x10, 0x00}}),
      D({0x00, 0x01}),  // the vendor's bit alone
      D({0x00, 0x03}, {Answer}, {{0x00, 0x20, 0x00}}),
      C(CmdActive, {{0x00, 0x20, 0x00}}),
      D({0x00, 0x0B}, {MuteOn}, {{0x00, 0x20, 0x01}}),
      D({0x00, 0x03}),
      D({0x00, 0x07}, {HangUp}, {{0x00, 0x00, 0x01}}),
      C(CmdIdle, {{0x00, 0x00, 0x01}})}},

    {"phone_mute_latched", Latched(StandardHeadset()), {{0x02, 0x00}},
     {C(CmdRinging, {{0x02, 0x04}}),
      D({0x01, 0x01}, {Answer}, {{0x02, 0x02}}),
      C(CmdActive, {{0x02, 0x02}}),
      D({0x01, 0x03}, {MuteOn}, {{0x02, 0x03}}),
      D({0x01, 0x03}),
      D({0x01, 0x01}, {MuteOff}, {{0x02, 0x02}}),  // latched: the next press clears it
      D({0x01, 0x01}),
      D({0x01, 0x03}, {MuteOn}, {{0x02, 0x03}})}},

    {"hook_switch_only_no_indicators", {kTelephony, kHeadset, {In(1, kTelephony, kHook, 0)}}, {},
     {C(CmdRinging, {}),
      D({0x01, 0x01}, {Answer}),
      C(CmdActive, {}),
      D({0x01, 0x01}),
      C(CmdMuteOn, {}),
      D({0x01, 0x00}, {HangUp}),
      C(CmdIdle, {})}},

    {"indicators_in_two_reports",
     {kTelephony, kHeadset,
      {In(1, kTelephony, kHook, 0), In(1, kTelephony, kPhoneMute, 1), In(1, kTelephony, kDrop, 2),
       Out(3, kLed, kLedRing, 0), Out(3, kLed, kLedOffHook, 1), Out(4, kLed, kLedMicrophone, 0),
       Out(4, kLed, kLedMute, 1)}},
     {{0x03, 0x00}, {0x04, 0x00}},
     {C(CmdRinging, {{0x03, 0x01}}),
      D({0x01, 0x01}, {Answer}, {{0x03, 0x02}}),
      C(CmdActive, {{0x03, 0x02}}),
      D({0x01, 0x03}, {MuteOn}, {{0x04, 0x02}}),
      D({0x01, 0x01}),
      C(CmdMuteOff, {{0x04, 0x00}}),
      C(CmdMuteOn, {{0x04, 0x02}}),
      D({0x01, 0x00}, {HangUp}, {{0x03, 0x00}}),
      C(CmdIdle, {{0x03, 0x00}})}},

    {"vendor_usages_mixed_in",
     {kTelephony, kHeadset,
      {In(1, kVendorPage, 0x01, 0), In(1, kTelephony, kHook, 1), In(1, kVendorPage, 0x02, 2),
       In(1, kTelephony, kPhoneMute, 3), Out(2, kVendorPage, 0x03, 0), Out(2, kLed, kLedRing, 1),
       Out(2, kVendorPage, 0x04, 2), Out(2, kLed, kLedOffHook, 3), Out(2, kLed, kLedMute, 4),
       Out(2, kLed, kLedMicrophone, 5)}},
     {{0x02, 0x00}},
     {C(CmdRinging, {{0x02, 0x02}}),
      D({0x01, 0x05}),
      D({0x01, 0x07}, {Answer}, {{0x02, 0x08}}),
      C(CmdActive, {{0x02, 0x08}}),
      D({0x01, 0x0F}, {MuteOn}, {{0x02, 0x18}}),
      D({0x01, 0x03}),
      D({0x01, 0x01}, {HangUp}, {{0x02, 0x10}}),
      C(CmdIdle, {{0x02, 0x10}})}},

    {"report_of_another_id",
     {kTelephony, kHeadset,
      {In(1, kTelephony, kHook, 0), In(1, kTelephony, kPhoneMute, 1), In(5, kVendorPage, 0x01, 0),
       Out(2, kLed, kLedMute, 0), Out(2, kLed, kLedOffHook, 1), Out(2, kLed, kLedRing, 2)}},
     {{0x02, 0x00}},
     {C(CmdRinging, {{0x02, 0x04}}),
      D({0x05, 0x01}),
      D({0x01, 0x01}, {Answer}, {{0x02, 0x02}}),
      D({0x05, 0x00}),  // not an on-hook: it carries no hook
      C(CmdActive, {{0x02, 0x02}}),
      D({0x05, 0x03}),
      D({0x09, 0x00}),  // an id the descriptor does not declare
      D({0x01, 0x01}),
      D({0x01, 0x00}, {HangUp}, {{0x02, 0x00}}),
      C(CmdIdle, {{0x02, 0x00}})}},

    {"controls_declared_as_values",
     {kTelephony, kHeadset,
      {InValue(1, kTelephony, kHook, 0, 1), In(1, kTelephony, kPhoneMute, 1), OutValue(2, kLed, kLedOffHook, 0, 2),
       Out(2, kLed, kLedRing, 2), Out(2, kLed, kLedMute, 3)}},
     {{0x02, 0x00}},
     {C(CmdRinging, {{0x02, 0x04}}),
      D({0x01, 0x01}, {Answer}, {{0x02, 0x01}}),
      C(CmdActive, {{0x02, 0x01}}),
      D({0x01, 0x03}, {MuteOn}, {{0x02, 0x09}}),
      D({0x01, 0x01}),
      D({0x01, 0x00}, {HangUp}, {{0x02, 0x08}}),
      C(CmdIdle, {{0x02, 0x08}})}},
};

class TelephonyShapeTest : public StackTest<CQMHostStackTelephony>, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(TelephonyShapeTest, PlaysCall) {
    const ShapeCase& c = GetParam();
    sim::Device& device = m_bus.AddDevice(sim::UsageDevice(Interface(0x1234, 0x5678, 3), c.description));
    Start();
    EXPECT_EQ(Hexes(device.Writes()), Hexes(c.startWrites)) << "after start";
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOff);

    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        device.ClearWrites();
        m_sink.Clear();
        if (step.command != CmdNone) Send(*m_stack, step.command);
        else Deliver(device, step.input);
        // The writes of either go on the command thread.
        Settle();
        EXPECT_EQ(Hexes(device.Writes()), Hexes(step.writes)) << "step " << i;
        EXPECT_EQ(Names(m_sink.Events()), Names(step.events)) << "step " << i;
        for (DWORD thread : m_sink.Threads()) EXPECT_NE(thread, GetCurrentThreadId());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TelephonyShapeTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

class TelephonyTest : public StackTest<CQMHostStackTelephony> {};

// Which interface is taken: the last of any vendor whose collection is a
// telephony Headset or Phone with Hook Switch in its input.
TEST_F(TelephonyTest, TakesTheLastTelephonyInterfaceOfAnyVendor) {
    sim::UsageDescription noHook = StandardHeadset();
    noHook.fields.erase(noHook.fields.begin());  // Hook Switch gone
    sim::UsageDescription hookAsOutput = {kTelephony, kHeadset, {Out(1, kTelephony, kHook, 0)}};
    sim::UsageDescription otherUsage = StandardHeadset();
    otherUsage.usage = 0x06;  // Handset
    sim::UsageDescription onConsumerPage = StandardHeadset();
    onConsumerPage.page = 0x0C;

    sim::Device& first = m_bus.AddDevice(sim::UsageDevice(Interface(0x0B0E, 0x0412, 3), StandardHeadset()));
    sim::Device& last = m_bus.AddDevice(sim::UsageDevice(Interface(0x047F, 0xC056, 3), UnnumberedSpeakerphone()));
    sim::Device* passedOver[] = {
        &m_bus.AddDevice(sim::UsageDevice(Interface(0x1111, 1, 0), noHook)),
        &m_bus.AddDevice(sim::UsageDevice(Interface(0x1111, 2, 0), hookAsOutput)),
        &m_bus.AddDevice(sim::UsageDevice(Interface(0x1111, 3, 0), otherUsage)),
        &m_bus.AddDevice(sim::UsageDevice(Interface(0x1111, 4, 0), onConsumerPage)),
        // A telephony collection the enumeration lists, whose descriptor
        // cannot be read.
        &m_bus.AddDevice([] {
            sim::DeviceConfig c = sim::UsageDevice(Interface(0x1111, 5, 0), StandardHeadset());
            c.capsReadable = false;
            return c;
        }()),
        // The vendor interface of a device: never opened by this stack.
        &m_bus.AddDevice({.path = sim::HidPath(0x047F, 0xC056, 5), .vendorId = 0x047F, .productId = 0xC056,
                          .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 64,
                          .outputReportLength = 64}),
    };
    Start();

    EXPECT_EQ(last.OpenHandles(), 1);
    EXPECT_EQ(Hexes(last.Writes()), Hexes({{0x00, 0x00, 0x00}}));
    EXPECT_EQ(first.OpenHandles(), 0);
    EXPECT_TRUE(first.Writes().empty());
    for (sim::Device* d : passedOver) {
        EXPECT_EQ(d->OpenHandles(), 0) << d->Config().path;
        EXPECT_TRUE(d->Writes().empty()) << d->Config().path;
    }
    EXPECT_EQ(m_bus.OpenDeviceHandles(), 1);
    EXPECT_EQ(m_bus.OpenPreparsedData(), 1) << "only the taken interface's layout is kept";
}

// Without any one of the parser's functions the stack starts with no
// device; the HID family itself is bound as usual.
class TelephonyWithoutParserTest : public TelephonyTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TelephonyWithoutParserTest, StartsWithNoDevice) {
    sim::Device& device = m_bus.AddDevice(sim::UsageDevice(Interface(0x1234, 0x5678, 3), StandardHeadset()));
    m_bus.HideExport(GetParam());
    m_stack.reset(new CQMHostStackTelephony());
    ASSERT_TRUE(m_stack->Start(&m_sink));
    EXPECT_EQ(device.OpenHandles(), 0);
    EXPECT_EQ(m_bus.LoadedHid(), 1) << "the family's own binding, and nothing of the parser's";
    m_stack->MuteOn();
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOn);
    m_stack->SetCallRinging();
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    EXPECT_EQ(m_bus.CallCount("WriteFile"), 0);

    // The family is there for the client all the same.
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    hid_free_enumeration(list);
}

INSTANTIATE_TEST_SUITE_P(EachFunction, TelephonyWithoutParserTest,
                         ::testing::Values("HidP_GetButtonCaps", "HidP_GetValueCaps", "HidP_GetUsages",
                                           "HidP_GetUsageValue", "HidP_InitializeReportForID", "HidP_SetUsages",
                                           "HidP_UnsetUsages", "HidP_SetUsageValue"));

TEST_F(TelephonyTest, WithoutDeviceTheStateStillChanges) {
    Start();
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOff);
    m_stack->MuteOn();
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOn);
    m_stack->SetCallActive();
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    EXPECT_EQ(m_bus.CallCount("WriteFile"), 0);
    EXPECT_EQ(m_bus.LoadedHid(), 1) << "the parser is bound only for a telephony collection";
}

// The client's mute and the command thread write the one shared report at
// the same time: neither may drop the other's indicator.
TEST_F(TelephonyTest, SharedReportKeepsEveryWritersIndicator) {
    sim::Device& device = m_bus.AddDevice(sim::UsageDevice(Interface(0x1234, 0x5678, 3), StandardHeadset()));
    Start();
    std::thread muter([&] {
        for (int i = 0; i < 200; ++i) (i % 2 ? m_stack->MuteOff() : m_stack->MuteOn());
    });
    for (int i = 0; i < 200; ++i) {
        (i % 2 ? m_stack->SetCallIdle() : m_stack->SetCallRinging());
        if (i % 8 == 0) Sleep(1);  // let the command thread interleave with the muter
    }
    muter.join();
    // Commands that came while older ones were written replaced them.
    Settle();
    device.ClearWrites();
    m_stack->SetCallActive();
    Settle();
    // The muter's last word was "off": no stale mute may come back with the
    // call's report.
    EXPECT_EQ(Hexes(device.Writes()), Hexes({{0x02, 0x02}}));
    m_stack->MuteOn();
    Settle();
    EXPECT_EQ(Hex(device.Writes().back()), "02 03");
    for (const sim::Report& r : device.Writes()) EXPECT_EQ(r.size(), 2u);
}

// A failing parser call on a report costs that report only.
TEST_F(TelephonyTest, ParserFailureOnAReportIgnoresThatReport) {
    sim::Device& device = m_bus.AddDevice(sim::UsageDevice(Interface(0x1234, 0x5678, 3), StandardHeadset()));
    Start();
    StackProbe::SetCallState(*m_stack, QM::CallRinging);
    m_bus.FailCall("HidP_GetUsages");
    Deliver(device, {0x01, 0x01});
    EXPECT_TRUE(m_sink.Events().empty());
    Deliver(device, {0x01, 0x01});
    EXPECT_EQ(Names(m_sink.Events()), Names({Answer}));
}

}  // namespace

namespace {

using namespace stacktest;
using namespace telephonytest;
using QM::CQMHostStackTelephony;
using QM::StackProbe;

class TelephonyPlugTest : public StackTest<CQMHostStackTelephony> {
protected:
    // Ringing, answered on the device, active, muted by the client.
    void MutedActiveCall(sim::Device& device) {
        m_stack->SetCallRinging();
        ASSERT_TRUE(WaitCommandsDone(*m_stack));
        Deliver(device, {0x01, 0x01});
        ASSERT_EQ(Names(m_sink.Events()), Names({Answer}));
        m_stack->SetCallActive();
        m_stack->MuteOn();
        ASSERT_TRUE(WaitUntil([&] { return Hexes(device.Writes()).back() == "02 03"; }));
        m_sink.Clear();
    }
};

// Gone mid-call and back: no handle left while it is out, nothing written to
// it, and on its return it shows the call and the mute at once.
TEST_F(TelephonyPlugTest, ReplugDuringAMutedActiveCallShowsTheCallAndTheMute) {
    sim::Device& device = m_bus.AddDevice(sim::UsageDevice(Interface(0x047F, 0xC056, 3), StandardHeadset()));
    Start();
    MutedActiveCall(device);

    device.Unplug();
    ASSERT_TRUE(m_sink.WaitForEvents(1, kWaitMs));
    EXPECT_EQ(Names(m_sink.Events()), Names({Removed}));
    ASSERT_TRUE(WaitUntil([&] { return device.OpenHandles() == 0; }));
    EXPECT_FALSE(m_stack->HasDevice());
    device.ClearWrites();
    m_stack->MuteOff();
    m_stack->MuteOn();
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOn);

    device.Replug();
    ASSERT_TRUE(m_sink.WaitForEvents(2, kWaitMs));
    EXPECT_EQ(Names(m_sink.Events()), Names({Removed, Arrived}));
    ASSERT_TRUE(device.WaitForWrites(1, kWaitMs));
    EXPECT_EQ(Hexes(device.Writes()), Hexes({{0x02, 0x03}})) << "off-hook and muted, in one report";
    EXPECT_TRUE(m_stack->HasDevice());

    // Its controls start afresh: the hook it reports up is the call's, and
    // putting it down ends the call.
    m_sink.Clear();
    Deliver(device, {0x01, 0x01});
    EXPECT_TRUE(m_sink.Events().empty());
    Deliver(device, {0x01, 0x00});
    EXPECT_EQ(Names(m_sink.Events()), Names({HangUp}));
}

// Two devices of different layouts: when the open one goes, the stack moves
// to the other and writes that one's own reports.
TEST_F(TelephonyPlugTest, MovesToTheOtherDeviceWithItsOwnLayout) {
    sim::Device& headset = m_bus.AddDevice(sim::UsageDevice(Interface(0x047F, 0xC056, 3), StandardHeadset()));
    sim::Device& speakerphone =
        m_bus.AddDevice(sim::UsageDevice(Interface(0x1395, 0x0A01, 3), UnnumberedSpeakerphone()));
    Start();
    EXPECT_EQ(speakerphone.OpenHandles(), 1);
    EXPECT_EQ(headset.OpenHandles(), 0);
    m_stack->SetCallRinging();
    ASSERT_TRUE(speakerphone.WaitForWrites(2, kWaitMs));
    ASSERT_TRUE(WaitCommandsDone(*m_stack));

    speakerphone.Unplug();
    ASSERT_TRUE(m_sink.WaitForEvents(2, kWaitMs));
    EXPECT_EQ(Names(m_sink.Events()), Names({Removed, Arrived}));
    ASSERT_TRUE(headset.WaitForWrites(1, kWaitMs));
    EXPECT_EQ(Hexes(headset.Writes()), Hexes({{0x02, 0x04}})) << "ringing, in the headset's report 2";

    m_sink.Clear();
    Deliver(headset, {0x01, 0x01});
    EXPECT_EQ(Names(m_sink.Events()), Names({Answer}));
    ASSERT_TRUE(headset.WaitForWrites(2, kWaitMs));
    EXPECT_EQ(Hex(headset.Writes().back()), "02 02");
    EXPECT_EQ(speakerphone.OpenHandles(), 0);
}

// The reader takes a report of any length the interface declares: this
// headset's Hook Switch sits past the 64th byte of its input report.
TEST_F(TelephonyTest, LongInputReportIsReadWhole) {
    const sim::UsageDescription longReport = {
        kTelephony, kHeadset,
        {In(1, kTelephony, kHook, 8 * 90), Out(2, kLed, kLedOffHook, 1), Out(2, kLed, kLedRing, 2)}};
    sim::Device& device = m_bus.AddDevice(sim::UsageDevice(Interface(0x1234, 0x5678, 3), longReport));
    ASSERT_EQ(device.Config().inputReportLength, 92);
    Start();
    m_stack->SetCallRinging();
    Settle();
    sim::Report offHook(92, 0x00);
    offHook[0] = 0x01;
    offHook[91] = 0x01;
    Deliver(device, offHook);
    EXPECT_EQ(Names(m_sink.Events()), Names({Answer}));
    EXPECT_EQ(StackProbe::CallState(*m_stack), QM::CallActive);
}

}  // namespace
