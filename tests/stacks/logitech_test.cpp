// The Logitech stack on the simulated bus, once per output style: the
// bitmask report 0x31 (product 0x084C) and one report per indicator.
#include <gtest/gtest.h>

#include <memory>

#include "stacks/stack_fixture.h"

namespace {

using namespace stacktest;
using QM::CQMHostStackLogitech;
using QM::StackProbe;

const unsigned short kLogitech = 0x046D;
// The product id of the telephony interface decides the output style, so the tests choose a style
// by choosing which product to put on the bus.
const unsigned short kBitmaskProduct = 0x084C;
const unsigned short kSeparateProduct = 0x0867;

enum Style { Bitmask, Separate };

// Reports here are two bytes, the id and one value. The instance sets apart the paths of two
// interfaces that may share a product.
sim::DeviceConfig LogitechTelephony(unsigned short product, unsigned short inputLength = 2, int instance = 0) {
    return {.path = sim::HidPath(kLogitech, product, 2, instance), .vendorId = kLogitech, .productId = product,
            .usagePage = 0x000B, .usage = 0x0005, .inputReportLength = inputLength, .outputReportLength = 2};
}

unsigned short ProductOf(Style style) { return style == Bitmask ? kBitmaskProduct : kSeparateProduct; }

const int Ringing = QM::CallRinging, Active = QM::CallActive, Idle = QM::CallIdle;
const int On = QM::MuteStateOn, Off = QM::MuteStateOff, Unknown = QM::MuteStateUnknown;

class LogitechTest : public StackTest<CQMHostStackLogitech> {
protected:
    // The telephony interface is the only one most cases need. A test that wants more adds them
    // before this call, as the order on the bus matters.
    void StartWith(const sim::DeviceConfig& telephony) {
        m_telephony = &m_bus.AddDevice(telephony);
        Start();
    }

    // Not owned, and null until a test adds the device.
    sim::Device* m_telephony = nullptr;
};

struct StartCase {
    Style style;
    sim::Report report;
};

class LogitechStartTest : public LogitechTest, public ::testing::WithParamInterface<StartCase> {};

// A successful start writes one mute-off report and records Off, so tests that look at later
// writes must clear this one first.
TEST_P(LogitechStartTest, WritesMuteOffInItsStyle) {
    const StartCase& c = GetParam();
    StartWith(LogitechTelephony(ProductOf(c.style)));
    EXPECT_EQ(Hexes(m_telephony->Writes()), Hexes({c.report}));
    EXPECT_EQ(m_stack->GetMuteState(), Off);
    EXPECT_EQ(StackProbe::BitmaskLeds(*m_stack), c.style == Bitmask);
}

// Mute off is 31 00 as a bitmask with no bit set, and 09 00 as the report of the mute indicator
// alone.
INSTANTIATE_TEST_SUITE_P(Styles, LogitechStartTest,
                         ::testing::Values(StartCase{Bitmask, {0x31, 0x00}}, StartCase{Separate, {0x09, 0x00}}));

TEST_F(LogitechTest, FailedStartWritesNothing) {
    m_telephony = &m_bus.AddDevice(LogitechTelephony(kBitmaskProduct));
    // The first thread creation fails. The mute-off report belongs to a start that succeeded, so
    // nothing is written and the state stays Unknown.
    m_bus.FailCall("BeginThreadEx", 1);
    m_stack.reset(new CQMHostStackLogitech());
    EXPECT_FALSE(m_stack->Start(&m_sink));
    EXPECT_EQ(m_stack->GetMuteState(), Unknown);
    EXPECT_TRUE(m_telephony->Writes().empty());
}

TEST_F(LogitechTest, LastTelephonyInterfaceGivesDeviceAndStyle) {
    // Added before the other one, so it is the match to be passed over. If the style came from
    // this interface and the device from the last, the report would be 31 00 in place of 09 00.
    sim::Device& bitmask = m_bus.AddDevice(LogitechTelephony(kBitmaskProduct, 2, 0));
    StartWith(LogitechTelephony(kSeparateProduct, 2, 1));
    EXPECT_FALSE(StackProbe::BitmaskLeds(*m_stack));
    EXPECT_EQ(Hexes(m_telephony->Writes()), Hexes({{0x09, 0x00}}));
    EXPECT_TRUE(bitmask.Writes().empty());
}

TEST_F(LogitechTest, NoTelephonyInterfaceMeansSeparateStyleAndNoWrites) {
    // Has the bitmask product id but a vendor usage page. The style must come from a telephony
    // interface, so this product alone doesn't switch it to the bitmask.
    m_bus.AddDevice({.path = sim::HidPath(kLogitech, kBitmaskProduct, 3), .vendorId = kLogitech,
                     .productId = kBitmaskProduct, .usagePage = 0xFF00, .usage = 0x0001,
                     .inputReportLength = 20, .outputReportLength = 20});
    m_stack.reset(new CQMHostStackLogitech());
    ASSERT_TRUE(m_stack->Start(&m_sink));
    EXPECT_FALSE(StackProbe::BitmaskLeds(*m_stack));
    EXPECT_EQ(m_stack->GetMuteState(), Off);
    m_stack->MuteOn();
    // The state follows the command even with no device to show it.
    EXPECT_EQ(m_stack->GetMuteState(), On);
    EXPECT_EQ(m_bus.CallCount("WriteFile"), 0);
}

// MuteOn/MuteOff reports by style and recorded call state.
struct MuteCase {
    Style style;
    int callState;
    sim::Report on;
    sim::Report off;
};

// In the bitmask, 0x01 is mute, 0x02 an active call and 0x04 ringing, and each report carries them
// together: mute on while ringing is 0x04 + 0x01 = 0x05, and mute off leaves 0x04, so the ringing
// light isn't lost. Idle and no call state yet both add nothing. In the separate style the call
// state plays no part.
const MuteCase kMuteCases[] = {
    {Bitmask, Ringing, {0x31, 0x05}, {0x31, 0x04}},
    {Bitmask, Active, {0x31, 0x03}, {0x31, 0x02}},
    {Bitmask, Idle, {0x31, 0x01}, {0x31, 0x00}},
    {Bitmask, 0, {0x31, 0x01}, {0x31, 0x00}},
    {Separate, Ringing, {0x09, 0x01}, {0x09, 0x00}},
    {Separate, Active, {0x09, 0x01}, {0x09, 0x00}},
    {Separate, Idle, {0x09, 0x01}, {0x09, 0x00}},
};

class LogitechMuteTest : public LogitechTest, public ::testing::WithParamInterface<MuteCase> {};

TEST_P(LogitechMuteTest, WritesTheStylesReport) {
    const MuteCase& c = GetParam();
    StartWith(LogitechTelephony(ProductOf(c.style)));
    // Drops the mute-off report of the start, so that only the two reports of the row are left to
    // compare.
    m_telephony->ClearWrites();
    // Set through the probe, as a command would write call reports of its own.
    StackProbe::SetCallState(*m_stack, c.callState);
    m_stack->MuteOn();
    EXPECT_EQ(m_stack->GetMuteState(), On);
    // Lets the report for mute on go out before mute off is sent. The state is checked before each
    // wait, since it must change within the call.
    Settle();
    m_stack->MuteOff();
    EXPECT_EQ(m_stack->GetMuteState(), Off);
    Settle();
    EXPECT_EQ(Hexes(m_telephony->Writes()), Hexes({c.on, c.off}));
}

INSTANTIATE_TEST_SUITE_P(Table, LogitechMuteTest, ::testing::ValuesIn(kMuteCases));

// The command thread's action per style.
struct ActionCase {
    const char* name;
    Style style;
    // Only On needs a command before the action, because the start has already left the state at
    // Off.
    int muteBefore;
    // A call state value, which the test turns into the command that asks for it.
    int code;
    std::vector<sim::Report> writes;
    int muteAfter;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

// Going active clears mute in the bitmask style, so a muted stack writes 31 02 and not 31 03, and
// records Off. The separate style leaves mute alone: it writes only call reports and stays On.
// Ringing and idle keep mute in both styles, which the bitmask must repeat in its one report: 0x04
// + 0x01 = 0x05 for ringing while muted.
const ActionCase kActionCases[] = {
    {"bitmask_ringing", Bitmask, Off, Ringing, {{0x31, 0x04}}, Off},
    {"bitmask_ringing_muted", Bitmask, On, Ringing, {{0x31, 0x05}}, On},
    {"bitmask_active_unmutes", Bitmask, On, Active, {{0x31, 0x02}}, Off},
    {"bitmask_active", Bitmask, Off, Active, {{0x31, 0x02}}, Off},
    {"bitmask_idle", Bitmask, Off, Idle, {{0x31, 0x00}}, Off},
    {"bitmask_idle_muted", Bitmask, On, Idle, {{0x31, 0x01}}, On},
    {"separate_ringing", Separate, Off, Ringing, {{0x17, 0x00}, {0x20, 0x00}, {0x18, 0x01}}, Off},
    {"separate_active_keeps_mute", Separate, On, Active, {{0x17, 0x01}, {0x18, 0x00}}, On},
    {"separate_idle", Separate, On, Idle, {{0x17, 0x00}, {0x18, 0x00}}, On},
};

class LogitechActionTest : public LogitechTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(LogitechActionTest, WritesAndRecords) {
    const ActionCase& c = GetParam();
    StartWith(LogitechTelephony(ProductOf(c.style)));
    if (c.muteBefore == On) m_stack->MuteOn();
    // The report from MuteOn must be out before the writes are cleared, or it would turn up among
    // those of the action.
    Settle();
    // The same flag byte as in the report delivered at the end: unless ringing clears it, 08 01
    // would count as unchanged and give no answer.
    StackProbe::SetLastButtons(*m_stack, 0x01);
    m_telephony->ClearWrites();

    switch (c.code) {
    case Ringing: m_stack->SetCallRinging(); break;
    case Active: m_stack->SetCallActive(); break;
    case Idle: m_stack->SetCallIdle(); break;
    }
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    EXPECT_EQ(Hexes(m_telephony->Writes()), Hexes(c.writes));
    EXPECT_EQ(m_stack->GetMuteState(), c.muteAfter);
    EXPECT_TRUE(m_sink.Events().empty());
    // Ringing has been recorded by now, so the report can answer the call. It comes after the
    // check that the command itself raised no event.
    if (c.code == Ringing && c.style == Separate) {
        // The ringing action clears the last flag byte: 08 01 now is a change.
        Deliver(*m_telephony, {0x08, 0x01});
        EXPECT_EQ(Names(m_sink.Events()), Names({Answer}));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LogitechActionTest, ::testing::ValuesIn(kActionCases),
                         [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

// The reader's rules: call rule first, then the mute rule, then the flag
// byte is remembered.
struct ReaderCase {
    const char* name;
    Style style;
    int callState;
    // The flag byte remembered from the report before. The separate style's call rule depends on
    // it, as it acts on changes.
    unsigned char lastButtons;
    int muteState;
    sim::Report report;
    std::vector<Event> events;
    int callAfter;
    int muteAfter;
    // The flag byte is remembered even when no rule acts on it, as in separate_idle_ignores_calls
    // (0x00 to 0x01). A report of the wrong length or id leaves the old one, 0x04 in those rows.
    unsigned char lastAfter;
    unsigned short inputLength = 2;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// The bitmask style wants both bits of a pair: 0x03 answers, 0x02 or 0x80 alone does nothing, and
// 0x83, which holds the answer bits too, hangs up. The separate style looks at changes: while
// ringing, 0x01 answers only if the last byte differed in it; while active, 0x01 to 0x00 hangs up,
// but 0x01 to 0x02 or 0x00 to 0x00 doesn't. Bit 0x10 toggles mute in any call state, even if it
// was already set in the last byte.
const ReaderCase kReaderCases[] = {
    {"bitmask_ringing_hang_up_first", Bitmask, Ringing, 0, Off, {0x08, 0x83}, {HangUp}, Idle, Off, 0x83},
    {"bitmask_ringing_answer", Bitmask, Ringing, 0, Off, {0x08, 0x03}, {Answer}, Active, Off, 0x03},
    {"bitmask_ringing_half_answer", Bitmask, Ringing, 0, Off, {0x08, 0x02}, {}, Ringing, Off, 0x02},
    {"bitmask_ringing_half_hang_up", Bitmask, Ringing, 0, Off, {0x08, 0x80}, {}, Ringing, Off, 0x80},
    {"bitmask_active_ignores_calls", Bitmask, Active, 0, Off, {0x08, 0x83}, {}, Active, Off, 0x83},
    {"bitmask_idle_ignores_calls", Bitmask, Idle, 0, Off, {0x08, 0x03}, {}, Idle, Off, 0x03},
    {"bitmask_answer_then_mute", Bitmask, Ringing, 0, Off, {0x08, 0x13}, {Answer, MuteOn}, Active, On, 0x13},
    {"separate_ringing_answer", Separate, Ringing, 0, Off, {0x08, 0x01}, {Answer}, Active, Off, 0x01},
    {"separate_ringing_hang_up", Separate, Ringing, 0, Off, {0x08, 0x02}, {HangUp}, Idle, Off, 0x02},
    {"separate_ringing_no_change", Separate, Ringing, 0, Off, {0x08, 0x00}, {}, Ringing, Off, 0x00},
    {"separate_ringing_other_bit", Separate, Ringing, 0, Off, {0x08, 0x04}, {}, Ringing, Off, 0x04},
    {"separate_ringing_bits_unchanged", Separate, Ringing, 0x01, Off, {0x08, 0x01}, {}, Ringing, Off, 0x01},
    {"separate_active_hang_up", Separate, Active, 0x01, Off, {0x08, 0x00}, {HangUp}, Idle, Off, 0x00},
    {"separate_active_not_all_clear", Separate, Active, 0x01, Off, {0x08, 0x02}, {}, Active, Off, 0x02},
    {"separate_active_unchanged_zero", Separate, Active, 0x00, Off, {0x08, 0x00}, {}, Active, Off, 0x00},
    {"separate_idle_ignores_calls", Separate, Idle, 0x00, Off, {0x08, 0x01}, {}, Idle, Off, 0x01},
    {"separate_answer_then_mute", Separate, Ringing, 0, Off, {0x08, 0x11}, {Answer, MuteOn}, Active, On, 0x11},
    {"mute_toggles_on", Separate, Idle, 0, Off, {0x08, 0x10}, {MuteOn}, Idle, On, 0x10},
    {"mute_toggles_off_though_held", Bitmask, Active, 0x10, On, {0x08, 0x10}, {MuteOff}, Active, Off, 0x10},
    {"mute_before_any_call", Bitmask, 0, 0, On, {0x08, 0x10}, {MuteOff}, 0, Off, 0x10},
    {"mute_unknown_does_nothing", Separate, Active, 0, Unknown, {0x08, 0x10}, {}, Active, Unknown, 0x10},
    {"three_byte_report_ignored", Separate, Ringing, 0x04, Off, {0x08, 0x01, 0x00}, {}, Ringing, Off, 0x04, 3},
    {"other_report_id_ignored", Bitmask, Ringing, 0x04, Off, {0x09, 0x03}, {}, Ringing, Off, 0x04},
};

class LogitechReaderTest : public LogitechTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(LogitechReaderTest, HandlesReport) {
    const ReaderCase& c = GetParam();
    StartWith(LogitechTelephony(ProductOf(c.style), c.inputLength));
    // The start has written its mute-off report, and the check that the reader never writes needs
    // an empty list.
    m_telephony->ClearWrites();
    StackProbe::SetCallState(*m_stack, c.callState);
    StackProbe::SetLastButtons(*m_stack, c.lastButtons);
    // Set after the start, which leaves Off, since the rows with On or Unknown would otherwise be
    // overwritten.
    StackProbe::SetMuteState(*m_stack, c.muteState);

    Deliver(*m_telephony, c.report);

    // The order counts: for 0x13 while ringing in the bitmask style, Answer must come before
    // MuteOn.
    EXPECT_EQ(Names(m_sink.Events()), Names(c.events));
    EXPECT_EQ(StackProbe::CallState(*m_stack), c.callAfter);
    EXPECT_EQ(m_stack->GetMuteState(), c.muteAfter);
    EXPECT_TRUE(m_telephony->Writes().empty()) << "the reader never writes";
    EXPECT_EQ(QM::StackProbe::LastButtons(*m_stack), c.lastAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, LogitechReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

}  // namespace
