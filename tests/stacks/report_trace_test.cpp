// What the trace tells of the stacks' work, as qmhostctl watch shows it: for
// each report read, the events or why none (the call state, a repeat, not a
// telephony control); for each command, its number when queued and, once
// the command thread is through with it, written, refused or no device; and
// why an interface is passed over.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/telephony_shapes.h"
#include "stacks/stack_fixture.h"
#include "support/diag_trace.h"

namespace {

using namespace stacktest;

// The trace's text (without time and thread) as the library writes it.
class TraceLines {
public:
    // The observer gets this object's address as its context, so the destructor has to take it
    // back: a line traced later would otherwise be written into a destroyed object.
    TraceLines() { qm::SetDiagTraceObserver(&Observe, this); }
    ~TraceLines() { qm::SetDiagTraceObserver(nullptr, nullptr); }

    // Gives copies in the order the lines came, so a test can read them without the lock while the
    // stack's threads go on tracing.
    std::vector<std::string> With(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> found;
        for (const std::string& line : m_lines) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    // Called once a start has settled, so that what With finds afterwards comes from the command
    // under test.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    // Static, since the observer is a plain function pointer; the object comes back through the
    // context. The first prefix characters hold the time and thread, and starting behind them
    // leaves text that is the same in each run.
    static void Observe(void* context, const char* line, size_t prefix) {
        TraceLines& self = *static_cast<TraceLines*>(context);
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_lines.push_back(line + prefix);
    }

    // Mutable so that With, which is const, can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

enum Kind { Jabra, LogitechSeparate, Telephony };

// The bus keeps the device; callers only borrow the reference. The input lengths fit the reports
// in kOutcomes: three bytes for Jabra, two for Logitech.
sim::Device& AddDevice(sim::Bus& bus, Kind kind) {
    switch (kind) {
    case Jabra:
        return bus.AddDevice({.path = sim::HidPath(0x0B0E, 0x0420, 3), .vendorId = 0x0B0E, .productId = 0x0420,
                              .usagePage = 0x000B, .usage = 0x0005, .inputReportLength = 3,
                              .outputReportLength = 3});
    case LogitechSeparate:
        return bus.AddDevice({.path = sim::HidPath(0x046D, 0x0867, 2), .vendorId = 0x046D, .productId = 0x0867,
                              .usagePage = 0x000B, .usage = 0x0005, .inputReportLength = 2,
                              .outputReportLength = 2});
    case Telephony:
    default:
        return bus.AddDevice(sim::UsageDevice({.path = sim::HidPath(0x047F, 0xC056, 3), .vendorId = 0x047F,
                                               .productId = 0xC056},
                                              telephonytest::StandardHeadset()));
    }
}

// The caller owns the stack; Start puts it straight into m_stack.
QM::IHostHidStack* NewStack(Kind kind) {
    switch (kind) {
    case Jabra: return new QM::CQMHostStackJabra();
    case LogitechSeparate: return new QM::CQMHostStackLogitech();
    case Telephony:
    default: return new QM::CQMHostStackTelephony();
    }
}

class ReportTraceTest : public ::testing::Test {
protected:
    // The device goes on the bus before the stack starts, so the start itself finds it. The wait
    // at the end lets the start's own commands finish, which keeps their lines apart from those a
    // test causes.
    void Start(Kind kind) {
        m_device = &AddDevice(m_bus, kind);
        m_stack.reset(NewStack(kind));
        ASSERT_TRUE(m_stack->Start(&m_sink));
        ASSERT_TRUE(WaitCommandsDone(*m_stack));
    }
    // The stack must be gone before the bus is asked for leaks, as handles it still holds would
    // count as such.
    void TearDown() override {
        m_stack.reset();
        EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
    }

    TraceLines m_trace;  // before the bus: the bus copies the trace's calls through
    sim::FakeCoreAudio m_audio;
    sim::Bus m_bus;
    RecordingSink m_sink;
    // Declared after the bus and the sink, so it is destroyed before both of them.
    std::unique_ptr<QM::IHostHidStack> m_stack;
    // Owned by the bus, and null in tests that don't go through Start(kind).
    sim::Device* m_device = nullptr;
};

// FromIdle makes no call-state call at all; the stack is judged as its start left it.
enum Setup { FromIdle, Ringing, Active };

struct OutcomeCase {
    const char* name;
    Kind kind;
    Setup setup;
    std::vector<sim::Report> reports;  // the last one's line is judged
    const char* line;                  // what its "report:" line says
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// The expected text is a part of the line, so some entries stop before the closing bracket. The
// same reports can end differently by call state: hook 0x01 then 0x00 is a hang up in an active
// call and no event while idle. In logitech_mute_let_go, 0x11 to 0x01 clears only bit 0x10; the
// hook bit 0x01 stays, so nothing is reported.
const OutcomeCase kOutcomes[] = {
    {"jabra_answer", Jabra, Ringing, {{0x02, 0x01, 0x00}}, "report: answer"},
    {"jabra_mute_in_a_call", Jabra, Active, {{0x02, 0x07, 0x00}}, "report: mute on"},
    {"jabra_answer_while_idle", Jabra, FromIdle, {{0x02, 0x01, 0x00}},
     "no event (the call state (idle) takes no action on it)"},
    {"jabra_unknown_button", Jabra, Active, {{0x02, 0x42, 0x00}}, "no event (not a button the family acts on"},
    {"jabra_other_report", Jabra, Active, {{0x05, 0x01, 0x00}}, "no event (not a telephony control"},
    {"logitech_hook_again", LogitechSeparate, Active, {{0x08, 0x01}, {0x08, 0x01}},
     "no event (a repeat: the hook is where it was, and no mute press)"},
    {"logitech_mute_let_go", LogitechSeparate, Active, {{0x08, 0x11}, {0x08, 0x01}},
     "no event (a repeat: the hook is where it was, and no mute press)"},
    {"logitech_other_report", LogitechSeparate, Active, {{0x07, 0x01}}, "no event (not a telephony control"},
    {"telephony_hook_up_and_down_in_a_call", Telephony, Active, {{0x01, 0x01}, {0x01, 0x00}}, "report: hang up"},
    {"telephony_repeat", Telephony, Ringing, {{0x01, 0x00}}, "no event (a repeat: no control changed)"},
    {"telephony_hook_down_while_idle", Telephony, FromIdle, {{0x01, 0x01}, {0x01, 0x00}},
     "no event (the call state (idle) takes no action on this control)"},
};

// Takes the parameter through WithParamInterface, so the plain TEST_F tests below can share the
// same fixture.
class ReportOutcome : public ReportTraceTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ReportOutcome, SaysTheEventOrWhyNone) {
    const OutcomeCase& c = GetParam();
    Start(c.kind);
    if (c.setup == Ringing) m_stack->SetCallRinging();
    if (c.setup == Active) m_stack->SetCallActive();
    // Work queued by the call state is through before the first report goes in.
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    for (const sim::Report& r : c.reports) Deliver(*m_device, r);
    const std::vector<std::string> lines = m_trace.With(": report: ");
    // One line for each report, no more and no fewer: this makes back() the last report's line,
    // and safe to call, since each case has at least one report.
    ASSERT_EQ(lines.size(), c.reports.size()) << Joined(lines);
    EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Each, ReportOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// The number a command got when queued, then the line that closes it.
std::string DoneLineFor(const TraceLines& trace) {
    const std::vector<std::string> queued = trace.With(": work ");
    std::vector<std::string> done = trace.With(" done: ");
    // With no closing line yet, the queued lines are returned instead, so a failed check shows
    // what was waiting.
    return done.empty() ? Joined(queued) : done.back();
}

TEST_F(ReportTraceTest, ACommandIsQueuedThenWritten) {
    Start(Jabra);
    // Without this, queued[0] would be a command of the start and not the call state.
    m_trace.Clear();
    m_stack->SetCallRinging();
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    const std::vector<std::string> queued = m_trace.With(": work ");
    ASSERT_FALSE(queued.empty());
    EXPECT_NE(queued[0].find("queued: call state"), std::string::npos) << Joined(queued);
    const std::string done = DoneLineFor(m_trace);
    EXPECT_NE(done.find("done: written (2 step(s) taken, 0 refused)"), std::string::npos) << done;
}

TEST_F(ReportTraceTest, ARefusedWriteIsSaid) {
    Start(Jabra);
    // Set only after the start, whose own writes still go through.
    m_bus.FailAlways("WriteFile");
    m_trace.Clear();
    m_stack->SetCallRinging();
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    const std::string done = DoneLineFor(m_trace);
    // The same command takes two steps when writes succeed; here the first refusal ends it, so the
    // count is 0 taken and 1 refused, not 2.
    EXPECT_NE(done.find("done: refused (0 step(s) taken, 1 refused)"), std::string::npos) << done;
}

TEST_F(ReportTraceTest, NoDeviceIsSaid) {
    // Built by hand because Start(kind) would put a device on the bus.
    m_stack.reset(new QM::CQMHostStackJabra());
    ASSERT_TRUE(m_stack->Start(&m_sink));
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    m_trace.Clear();
    m_stack->MuteOn();
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    const std::string done = DoneLineFor(m_trace);
    EXPECT_NE(done.find("done: no device held"), std::string::npos) << done;
}

// The telephony stack says of each interface it passes over why.
TEST_F(ReportTraceTest, AnInterfacePassedOverIsSaidWhy) {
    // A Phone with a mute button and a mute light, so the missing Hook Switch is the reason left
    // for passing it over.
    sim::UsageDescription phoneWithoutHook = {telephonytest::kTelephony, telephonytest::kPhone,
                                              {telephonytest::In(1, telephonytest::kTelephony,
                                                                 telephonytest::kPhoneMute, 0),
                                               telephonytest::Out(2, telephonytest::kLed, telephonytest::kLedMute, 0)}};
    m_bus.AddDevice(sim::UsageDevice({.path = sim::HidPath(0x047F, 0xC057, 3), .vendorId = 0x047F,
                                      .productId = 0xC057},
                                     phoneWithoutHook));
    // Differs from the first in its usage, 0x0003, and so is turned down for another reason.
    m_bus.AddDevice({.path = sim::HidPath(0x047F, 0xC058, 3), .vendorId = 0x047F, .productId = 0xC058,
                     .usagePage = 0x000B, .usage = 0x0003, .inputReportLength = 2, .outputReportLength = 2});
    m_stack.reset(new QM::CQMHostStackTelephony());
    ASSERT_TRUE(m_stack->Start(&m_sink));
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    // Exactly one line each: the reason is given once for an interface, and neither interface gets
    // the other's. The trace isn't cleared here, as these lines come from the start itself.
    EXPECT_EQ(m_trace.With("a Phone collection without Hook Switch").size(), 1u) << Joined(m_trace.With("passes over"));
    EXPECT_EQ(m_trace.With("usage 0003 is neither Headset nor Phone").size(), 1u) << Joined(m_trace.With("passes over"));
}

}  // namespace
