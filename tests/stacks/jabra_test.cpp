// The Jabra stack on the simulated bus: the reader's and the commands'
// transition tables, report by report and callback by callback.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "stacks/stack_fixture.h"

namespace {

using namespace stacktest;
using QM::CQMHostStackJabra;
using QM::StackProbe;

const unsigned short kJabra = 0x0B0E;

// The instance goes into the path, so two interfaces of the same product can sit on the bus
// together and differ in nothing else. The input length is a parameter for the one row whose
// device sends four-byte reports.
sim::DeviceConfig JabraTelephony(unsigned short inputLength = 3, int instance = 0) {
    return {.path = sim::HidPath(kJabra, 0x0412, 3, instance), .vendorId = kJabra, .productId = 0x0412,
            .usagePage = 0x000B, .usage = 0x0005, .inputReportLength = inputLength, .outputReportLength = 3};
}

// The same product's second interface, on a vendor-defined usage page with 64-byte reports. It is
// there so that the tests can show that no report is sent to it.
sim::DeviceConfig JabraVendor() {
    return {.path = sim::HidPath(kJabra, 0x0412, 5), .vendorId = kJabra, .productId = 0x0412,
            .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 64, .outputReportLength = 64};
}

class JabraTest : public StackTest<CQMHostStackJabra> {
protected:
    // Both interfaces are on the bus before Start, so the stack finds them when it looks for its
    // devices. A test that needs another set of devices adds them itself and calls Start directly.
    void StartWith(const sim::DeviceConfig& telephony) {
        m_telephony = &m_bus.AddDevice(telephony);
        m_vendor = &m_bus.AddDevice(JabraVendor());
        Start();
    }

    // Borrowed from m_bus, which owns the devices. Each stays null in a test that adds no such
    // interface, so check which devices a test adds before using them.
    sim::Device* m_telephony = nullptr;
    sim::Device* m_vendor = nullptr;
};

// One row: the call and mute state put in place beforehand, the single report the device sends,
// then the client events, the reports written back and the state expected afterwards.
struct ReaderCase {
    const char* name;
    int callState;
    int muteState;
    sim::Report report;
    std::vector<Event> events;
    std::vector<sim::Report> writes;
    int callAfter;
    int muteAfter;
    // Last and defaulted, so that rows leave it out; only four_byte_report sets it, to make the
    // device's declared length agree with the report it sends.
    unsigned short inputLength = 3;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of a dump of its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

const int Ringing = QM::CallRinging, Active = QM::CallActive, Idle = QM::CallIdle;
const int On = QM::MuteStateOn, Off = QM::MuteStateOff, Unknown = QM::MuteStateUnknown;

// A report acts only if its first byte is 0x02 and its second byte is exactly the value for the
// current state. While ringing, 0x11 holds the bits of both 0x01 (answer) and 0x10 (reject) yet
// does neither. The third byte is ignored, as the 0x7F row shows. A mute press flips a known mute
// state during an active call: from Off it reports MuteOn and writes 0x03, which is Off-Hook 0x01
// plus Mute 0x02. A call state of 0 means none has been set.
const ReaderCase kReaderCases[] = {
    {"ringing_answer", Ringing, Off, {0x02, 0x01, 0x00}, {Answer}, {}, Active, Off},
    {"ringing_answer_with_unknown_mute", Ringing, Unknown, {0x02, 0x01, 0x7F}, {Answer}, {}, Active, Unknown},
    {"ringing_reject", Ringing, On, {0x02, 0x10, 0x00}, {HangUp}, {}, Idle, On},
    {"ringing_values_compared_whole", Ringing, Off, {0x02, 0x11, 0x00}, {}, {}, Ringing, Off},
    {"ringing_mute_press_ignored", Ringing, Off, {0x02, 0x07, 0x00}, {}, {}, Ringing, Off},
    {"active_mute_press_mutes", Active, Off, {0x02, 0x07, 0x00}, {MuteOn}, {{0x02, 0x03, 0x00}}, Active, On},
    {"active_mute_press_unmutes", Active, On, {0x02, 0x07, 0x00}, {MuteOff}, {{0x02, 0x01, 0x00}}, Active, Off},
    {"active_mute_press_unknown_state", Active, Unknown, {0x02, 0x07, 0x00}, {}, {}, Active, Unknown},
    {"active_answer_ignored", Active, Off, {0x02, 0x01, 0x00}, {}, {}, Active, Off},
    {"active_reject_ignored", Active, Off, {0x02, 0x10, 0x00}, {}, {}, Active, Off},
    {"idle_mute_press_ignored", Idle, Off, {0x02, 0x07, 0x00}, {}, {}, Idle, Off},
    {"idle_answer_ignored", Idle, Off, {0x02, 0x01, 0x00}, {}, {}, Idle, Off},
    {"no_call_state_yet", 0, Off, {0x02, 0x01, 0x00}, {}, {}, 0, Off},
    {"other_report_id", Ringing, Off, {0x01, 0x01, 0x00}, {}, {}, Ringing, Off},
    {"four_byte_report", Ringing, Off, {0x02, 0x01, 0x00, 0x00}, {}, {}, Ringing, Off, 4},
};

class JabraReaderTest : public JabraTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(JabraReaderTest, HandlesReport) {
    const ReaderCase& c = GetParam();
    StartWith(JabraTelephony(c.inputLength));
    // The state is planted through the probe and not by commands, because commands would write
    // reports of their own and spoil the exact comparison of writes below.
    StackProbe::SetCallState(*m_stack, c.callState);
    StackProbe::SetMuteState(*m_stack, c.muteState);

    Deliver(*m_telephony, c.report);
    Settle();  // the indicator goes on the command thread

    EXPECT_EQ(Names(m_sink.Events()), Names(c.events));
    EXPECT_EQ(Hexes(m_telephony->Writes()), Hexes(c.writes));
    // An answer or reject moves the stack's own call state at once; the client has sent no command
    // in reply.
    EXPECT_EQ(StackProbe::CallState(*m_stack), c.callAfter);
    EXPECT_EQ(m_stack->GetMuteState(), c.muteAfter);
    // Callbacks must arrive on a thread of the stack, not on the test's. Rows that expect no event
    // pass through this loop zero times.
    for (DWORD thread : m_sink.Threads()) EXPECT_NE(thread, GetCurrentThreadId());
    EXPECT_TRUE(m_vendor->Writes().empty());
}

// Row names become test names, so each must be unique within its table and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, JabraReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

enum Command { CmdRinging, CmdActive, CmdIdle, CmdMuteOn, CmdMuteOff };

// Lets a table row hold its commands as plain data and replay them in order against the interface
// a client uses.
void Send(QM::IHostHidStack& stack, Command command) {
    switch (command) {
    case CmdRinging: stack.SetCallRinging(); break;
    case CmdActive: stack.SetCallActive(); break;
    case CmdIdle: stack.SetCallIdle(); break;
    case CmdMuteOn: stack.MuteOn(); break;
    case CmdMuteOff: stack.MuteOff(); break;
    }
}

// The writes are those of the whole command sequence, joined in order, not those of the last
// command.
struct CommandCase {
    const char* name;
    std::vector<Command> commands;
    std::vector<sim::Report> writes;
    int callAfter;
    int muteAfter;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Each report is the device's whole state (Off-Hook 01, Mute 02, Ring 04):
// a mute outside an active call keeps the call's lights, an idle call
// lights none of them.
const CommandCase kCommandCases[] = {
    {"ringing", {CmdRinging}, {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}}, Ringing, Unknown},
    {"active", {CmdActive},
     {{0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x03, 0x00}, {0x02, 0x01, 0x00}}, Active, Off},
    {"idle", {CmdIdle}, {{0x02, 0x00, 0x00}}, Idle, Unknown},
    {"mute_on", {CmdMuteOn}, {{0x02, 0x02, 0x00}}, 0, On},
    {"mute_off", {CmdMuteOff}, {{0x02, 0x00, 0x00}}, 0, Off},
    {"mute_while_ringing_keeps_the_ring", {CmdRinging, CmdMuteOn, CmdMuteOff},
     {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}, {0x02, 0x06, 0x00}, {0x02, 0x04, 0x00}}, Ringing, Off},
    {"ringing_while_muted_shows_the_mute", {CmdMuteOn, CmdRinging},
     {{0x02, 0x02, 0x00}, {0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}, {0x02, 0x06, 0x00}}, Ringing, On},
    {"mute_while_idle_stays_on_hook", {CmdIdle, CmdMuteOn, CmdMuteOff},
     {{0x02, 0x00, 0x00}, {0x02, 0x02, 0x00}, {0x02, 0x00, 0x00}}, Idle, Off},
    {"whole_call_in_order", {CmdRinging, CmdActive, CmdMuteOn, CmdIdle},
     {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00},
      {0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x03, 0x00}, {0x02, 0x01, 0x00},
      {0x02, 0x03, 0x00},
      {0x02, 0x00, 0x00}, {0x02, 0x02, 0x00}},
     Idle, On},
};

class JabraCommandTest : public JabraTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(JabraCommandTest, WritesReports) {
    const CommandCase& c = GetParam();
    StartWith(JabraTelephony());
    for (Command command : c.commands) {
        // Counted before the command is sent, since the command thread may write its first report
        // before Send returns.
        size_t before = m_telephony->Writes().size();
        Send(*m_stack, command);
        // One command at a time, so a client mute doesn't overtake queued codes.
        const bool muted = m_stack->GetMuteState() == QM::MuteStateOn;
        // Active always takes four reports (05, 01, 03, 01). Ringing takes two and idle one, plus
        // one more to show the mute again if it is on; the bool adds 0 or 1. For
        // whole_call_in_order the total grows 2, 6, 7, 9, matching the nine reports in its row.
        size_t expected = before + (command == CmdActive    ? 4
                                    : command == CmdRinging ? 2 + muted
                                    : command == CmdIdle    ? 1 + muted
                                                            : 1);
        ASSERT_TRUE(m_telephony->WaitForWrites(expected, kWaitMs));
        // Reaching the count only shows that enough reports came. Waiting for the command to end
        // lets a surplus report show up in the exact comparison after the loop.
        ASSERT_TRUE(WaitCommandsDone(*m_stack));
    }
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    EXPECT_EQ(Hexes(m_telephony->Writes()), Hexes(c.writes));
    EXPECT_EQ(m_stack->GetMuteState(), c.muteAfter);
    // Events are for what the user does on the device; state changes the client commands itself
    // are not echoed back to it.
    EXPECT_TRUE(m_sink.Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, JabraCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST_F(JabraTest, MuteStateReadsOffAsSoonAsTheCallIsActive) {
    StartWith(JabraTelephony());
    m_stack->MuteOn();
    // The mute's own report must be out before output is held, or it would be the one that stalls.
    // Starting from On also means that the Off read below can only come from SetCallActive.
    ASSERT_TRUE(m_telephony->WaitForWrites(1, kWaitMs));
    m_telephony->HoldOutput(true);  // the command thread stalls in its first write

    m_stack->SetCallActive();
    // Read while no report of the active plan has gone out, so the mute state has to change in the
    // caller's own call and not on the command thread.
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOff);

    ASSERT_TRUE(WaitUntil([&] { return m_telephony->HeldOutput() == 1; }));
    EXPECT_EQ(StackProbe::CallState(*m_stack), QM::CallActive) << "the commanded state, while its reports wait";
    m_telephony->HoldOutput(false);
    // One report from MuteOn plus the four of the active plan.
    ASSERT_TRUE(m_telephony->WaitForWrites(5, kWaitMs));
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOff);
}

TEST_F(JabraTest, WithoutTelephonyInterfaceStateChangesAndNothingIsWritten) {
    m_vendor = &m_bus.AddDevice(JabraVendor());
    Start();
    m_stack->MuteOn();
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOn);
    m_stack->SetCallRinging();
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    m_stack->SetCallActive();
    // The mute goes from On to Off with the call even though there is no device to show it on.
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOff);
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    EXPECT_TRUE(m_vendor->Writes().empty());
    // Counts writes over the whole bus, so it would also catch one sent to a device this test
    // holds no pointer to.
    EXPECT_EQ(m_bus.CallCount("WriteFile"), 0);
}

TEST_F(JabraTest, MuteStateIsUnknownUntilSet) {
    StartWith(JabraTelephony());
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateUnknown);
    EXPECT_TRUE(m_stack->IsReady());
    EXPECT_TRUE(m_telephony->Writes().empty()) << "Jabra has no step after start";
}

// Four candidates: two that match and differ only in instance, one with another vendor id and one
// with another usage. The match added last must win.
TEST_F(JabraTest, OpensTheLastMatchingInterfaces) {
    sim::Device& first = m_bus.AddDevice(JabraTelephony(3, 0));
    sim::Device& otherVendor = m_bus.AddDevice({.path = sim::HidPath(0x046D, 0x0412, 3), .vendorId = 0x046D,
                                                .productId = 0x0412, .usagePage = 0x000B, .usage = 0x0005,
                                                .inputReportLength = 3, .outputReportLength = 3});
    sim::Device& wrongUsage = m_bus.AddDevice({.path = sim::HidPath(kJabra, 0x0412, 4), .vendorId = kJabra,
                                               .productId = 0x0412, .usagePage = 0x000B, .usage = 0x0001,
                                               .inputReportLength = 3, .outputReportLength = 3});
    m_telephony = &m_bus.AddDevice(JabraTelephony(3, 1));
    Start();
    // A mute writes exactly one report, which makes it a simple way to see which interface the
    // stack chose. Waiting for it gives the empty checks below their meaning.
    m_stack->MuteOn();
    ASSERT_TRUE(m_telephony->WaitForWrites(1, kWaitMs));
    EXPECT_TRUE(first.Writes().empty());
    EXPECT_TRUE(otherVendor.Writes().empty());
    EXPECT_TRUE(wrongUsage.Writes().empty());
    // The earlier match must not merely go unused: no handle to it may stay open.
    EXPECT_EQ(first.OpenHandles(), 0);
    EXPECT_EQ(m_telephony->OpenHandles(), 1);
}

// A stop is seen between any two reports: of the ringing plan only the
// report being written when it came goes out; then the device let go of is
// shown idle.
TEST_F(JabraTest, DestructionDropsQueuedCodes) {
    StartWith(JabraTelephony());
    // Held before the first command, so the ringing plan stalls in its first report and the two
    // commands below can only queue behind it.
    m_telephony->HoldOutput(true);
    m_stack->SetCallRinging();
    ASSERT_TRUE(WaitUntil([&] { return m_telephony->HeldOutput() == 1; }));
    m_stack->SetCallActive();
    m_stack->SetCallIdle();

    // The delete gets a thread of its own because it has to wait for the stalled write, and this
    // thread must stay free to let that write go.
    CQMHostStackJabra* stack = m_stack.release();
    std::thread destroyer([stack] { delete stack; });
    // Let the ringing action finish only once the stop has been asked.
    ASSERT_TRUE(WaitUntil([&] { return StackProbe::WriterStopRequested(*stack); }));
    m_telephony->HoldOutput(false);
    destroyer.join();

    // The first 00 is the ringing plan's opening report and the second is the idle shown on
    // letting go. The ring report 04 and everything from the active and idle commands are missing.
    EXPECT_EQ(Hexes(m_telephony->Writes()), Hexes({{0x02, 0x00, 0x00}, {0x02, 0x00, 0x00}}));
    EXPECT_EQ(m_bus.LiveThreads(), 0);
}

TEST_F(JabraTest, StartFailsWithoutHidLibraryAndDestructionReturnsAtOnce) {
    m_bus.AddDevice(JabraTelephony());
    m_bus.SetHidLoadable(false);
    m_stack.reset(new CQMHostStackJabra());
    EXPECT_FALSE(m_stack->Start(&m_sink));
    // Ready does not mean started: it reads true even after Start has failed.
    EXPECT_TRUE(m_stack->IsReady());
    EXPECT_EQ(m_bus.LiveThreads(), 0);
    // State calls still work on a stack that never started; they change what it reports and need
    // no thread.
    m_stack->MuteOn();
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateOn);
    m_stack.reset();
    // No thread was ever begun, so the destructor had none to wait for.
    EXPECT_EQ(m_bus.CallCount("BeginThreadEx"), 0);
}

TEST_F(JabraTest, CommandThreadThatFailsToStartLeavesReaderRunningOnAHeldBinding) {
    m_telephony = &m_bus.AddDevice(JabraTelephony());
    // Only the second thread start fails. The first, the reader's, succeeds, which is why one
    // thread is still alive after Start returns false.
    m_bus.FailCall("BeginThreadEx", 2);
    m_stack.reset(new CQMHostStackJabra());
    EXPECT_FALSE(m_stack->Start(&m_sink));
    EXPECT_EQ(m_bus.LiveThreads(), 1);
    EXPECT_GE(m_bus.LoadedHid(), 1) << "the reader's device must keep hid.dll loaded";

    // The reader still runs: a report is read and handled.
    StackProbe::SetCallState(*m_stack, QM::CallRinging);
    Deliver(*m_telephony, {0x02, 0x01, 0x00});
    EXPECT_EQ(Names(m_sink.Events()), Names({Answer}));

    // Queued codes are never acted on.
    m_stack->SetCallIdle();
    // A false return from Start does not end the reader, so it is the destructor that has to stop
    // it, close its device and drop the library, in that order: no call may follow the unload, and
    // the load count must return to zero.
    m_stack.reset();
    EXPECT_EQ(m_bus.CallsAfterUnload(), 0);
    EXPECT_EQ(m_bus.LoadedHid(), 0);
}

}  // namespace
