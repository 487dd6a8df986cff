// The Revolabs stack on the simulated bus: reports from both interfaces, in
// every call state; nothing is ever written to the device.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "sim/fake_core_audio.h"
#include "stacks/stack_fixture.h"

namespace {

using namespace stacktest;
using QM::CQMHostStackRevolabs;
using QM::StackProbe;

const unsigned short kRevolabs = 0x2ABF;

sim::DeviceConfig RevolabsVendor() {
    return {.path = sim::HidPath(kRevolabs, 0x0505, 4), .vendorId = kRevolabs, .productId = 0x0505,
            .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 2, .outputReportLength = 2};
}

// The stack picks its telephony interface by an input length of 2, so another length gives one it
// leaves unopened. The instance goes into the path and nowhere else.
sim::DeviceConfig RevolabsTelephony(unsigned short inputLength = 2, int instance = 0) {
    return {.path = sim::HidPath(kRevolabs, 0x0505, 3, instance), .vendorId = kRevolabs, .productId = 0x0505,
            .usagePage = 0x000B, .usage = 0x0001, .inputReportLength = inputLength, .outputReportLength = 0};
}

const int Ringing = QM::CallRinging, Active = QM::CallActive, Idle = QM::CallIdle;
const int On = QM::MuteStateOn, Off = QM::MuteStateOff;

enum Interface { Vendor, Telephony };

// One report and what must come of it. The call state is set before the report and expected
// unchanged after it; an empty event list means the report is ignored.
struct ReaderCase {
    const char* name;
    Interface from;
    int callState;
    int muteBefore;
    sim::Report report;
    std::vector<Event> events;
    int muteAfter;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// The first byte must be 0x02; the second then selects mute off (0x00), hang up (0x01), mute on
// (0x02) or answer (0x04). The row with {0x01, 0x02} carries the mute-on value under another first
// byte and must do nothing. Answer and hang-up rows leave the mute state alone, and are reported
// whatever the call state.
const ReaderCase kReaderCases[] = {
    {"vendor_mute_on", Vendor, Active, Off, {0x02, 0x02}, {MuteOn}, On},
    {"telephony_mute_on", Telephony, Active, Off, {0x02, 0x02}, {MuteOn}, On},
    {"mute_on_when_already_on", Telephony, Idle, On, {0x02, 0x02}, {MuteOn}, On},
    {"vendor_mute_off", Vendor, Ringing, On, {0x02, 0x00}, {MuteOff}, Off},
    {"telephony_mute_off", Telephony, 0, On, {0x02, 0x00}, {MuteOff}, Off},
    {"hang_up_before_any_call_state", Telephony, 0, Off, {0x02, 0x01}, {HangUp}, Off},
    {"hang_up_while_idle", Vendor, Idle, Off, {0x02, 0x01}, {HangUp}, Off},
    {"answer_while_active", Telephony, Active, Off, {0x02, 0x04}, {Answer}, Off},
    {"answer_before_any_call_state", Vendor, 0, Off, {0x02, 0x04}, {Answer}, Off},
    {"other_value_ignored", Telephony, Ringing, Off, {0x02, 0x03}, {}, Off},
    {"other_report_id_ignored", Vendor, Ringing, Off, {0x01, 0x02}, {}, Off},
};

class RevolabsTest : public StackTest<CQMHostStackRevolabs> {
protected:
    // The interfaces go on the bus before the stack starts. The pointer of one not asked for stays
    // null, so a test may deliver only to what it added.
    void StartWith(bool vendor, bool telephony, unsigned short telephonyInput = 2) {
        if (vendor) m_vendor = &m_bus.AddDevice(RevolabsVendor());
        if (telephony) m_telephony = &m_bus.AddDevice(RevolabsTelephony(telephonyInput));
        Start();
    }
    // Counts writes up to the end of the test body; the base then destroys the stack and checks
    // the bus and audio for leftovers.
    void TearDown() override {
        EXPECT_EQ(m_bus.CallCount("WriteFile"), 0) << "Revolabs writes nothing to the device";
        StackTest::TearDown();
    }

    // Both devices belong to m_bus; these pointers only refer to them.
    sim::Device* m_vendor = nullptr;
    sim::Device* m_telephony = nullptr;
};

// RevolabsTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RevolabsReaderTest : public RevolabsTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(RevolabsReaderTest, HandlesReport) {
    const ReaderCase& c = GetParam();
    StartWith(true, true);
    // Both states are set after the start, because the start itself sets mute off. Set earlier,
    // the On that vendor_mute_off begins with would be lost and its change to Off would prove
    // nothing.
    StackProbe::SetCallState(*m_stack, c.callState);
    StackProbe::SetMuteState(*m_stack, c.muteBefore);

    // Deliver returns once the reader has asked for its next report, so the handler is done and
    // the checks below need no polling.
    Deliver(c.from == Vendor ? *m_vendor : *m_telephony, c.report);

    EXPECT_EQ(Names(m_sink.Events()), Names(c.events));
    EXPECT_EQ(m_stack->GetMuteState(), c.muteAfter);
    EXPECT_EQ(StackProbe::CallState(*m_stack), c.callState) << "reports never change the call state";
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RevolabsReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// A report is passed on even when it changes nothing: two mute-on reports give two OnMuteOn calls.
// Each Deliver waits for its handler, which keeps the order fixed although two interfaces are
// read.
TEST_F(RevolabsTest, RepeatedReportsGiveRepeatedCallbacks) {
    StartWith(true, true);
    Deliver(*m_telephony, {0x02, 0x02});
    Deliver(*m_telephony, {0x02, 0x02});
    Deliver(*m_vendor, {0x02, 0x04});
    Deliver(*m_vendor, {0x02, 0x04});
    EXPECT_EQ(Names(m_sink.Events()), Names({MuteOn, MuteOn, Answer, Answer}));
}

TEST_F(RevolabsTest, ThreeByteReportIgnored) {
    // Only the vendor interface can be longer: the telephony one is picked by
    // its input length of 2.
    sim::DeviceConfig vendor = RevolabsVendor();
    // The report below begins with the same two bytes as a mute-on, so only its length of 3 can be
    // why it is ignored.
    vendor.inputReportLength = 3;
    m_vendor = &m_bus.AddDevice(vendor);
    sim::Device& longTelephony = m_bus.AddDevice(RevolabsTelephony(3));
    // Started by hand because StartWith would add the vendor interface with its usual length of 2.
    m_stack.reset(new CQMHostStackRevolabs());
    ASSERT_TRUE(m_stack->Start(&m_sink));
    Deliver(*m_vendor, {0x02, 0x02, 0x00});
    EXPECT_TRUE(m_sink.Events().empty());
    EXPECT_EQ(longTelephony.OpenHandles(), 0);
}

class RevolabsOneInterfaceTest : public RevolabsTest, public ::testing::WithParamInterface<Interface> {};

// Exactly one of the two flags is true for each parameter, so the start has to succeed and read
// with the other interface absent.
TEST_P(RevolabsOneInterfaceTest, TheOtherIsReadAlone) {
    StartWith(GetParam() == Vendor, GetParam() == Telephony);
    Deliver(GetParam() == Vendor ? *m_vendor : *m_telephony, {0x02, 0x01});
    EXPECT_EQ(Names(m_sink.Events()), Names({HangUp}));
}

INSTANTIATE_TEST_SUITE_P(Present, RevolabsOneInterfaceTest, ::testing::Values(Vendor, Telephony));

// With no device on the bus the start still succeeds and the stack reports ready. Mute is then
// switched to On, which differs from the start's Off, so the loop can show that the call-state
// slots leave it alone.
TEST_F(RevolabsTest, StartSetsMuteOffAndSlotsRecordState) {
    StartWith(false, false);
    EXPECT_EQ(m_stack->GetMuteState(), Off);
    EXPECT_TRUE(m_stack->IsReady());
    m_stack->MuteOn();
    EXPECT_EQ(m_stack->GetMuteState(), On);
    const struct {
        void (CQMHostStackRevolabs::*slot)();
        int state;
    } slots[] = {{&CQMHostStackRevolabs::SetCallRinging, Ringing},
                 {&CQMHostStackRevolabs::SetCallActive, Active},
                 {&CQMHostStackRevolabs::SetCallIdle, Idle}};
    for (const auto& s : slots) {
        (m_stack.get()->*s.slot)();
        EXPECT_EQ(StackProbe::CallState(*m_stack), s.state);
        EXPECT_EQ(m_stack->GetMuteState(), On);
    }
}

TEST_F(RevolabsTest, FailedReaderStartReleasesBindingAndSkipsMuteOff) {
    m_bus.AddDevice(RevolabsTelephony());
    // Has to be set before Start, which creates the reader thread. The mute state staying Unknown
    // shows that the start gave up before its mute-off step.
    m_bus.FailCall("BeginThreadEx", 1);
    m_stack.reset(new CQMHostStackRevolabs());
    EXPECT_FALSE(m_stack->Start(&m_sink));
    EXPECT_EQ(m_stack->GetMuteState(), QM::MuteStateUnknown);
    m_stack.reset();
    // Checked after the stack is destroyed, so it holds whether the failed start or the destructor
    // let go of the library.
    EXPECT_EQ(m_bus.LoadedHid(), 0);
}

namespace endpoint {

// The client's mute goes to the capture endpoint: opposite state first, the
// wanted one last, on the stack's own thread whatever the caller's
// apartment (the test thread here is in none).
class RevolabsEndpointTest : public ::testing::Test {
protected:
    void SetUp() override { m_bus.AddDevice(RevolabsTelephony()); }
    // The stack goes first, since its command thread works on the endpoint; only then can the
    // audio be checked for leftovers.
    void TearDown() override {
        m_stack.reset();
        EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
        EXPECT_EQ(m_bus.CallCount("WriteFile"), 0);
    }
    // The start's mute-off reaches the endpoint on the command thread, so the calls can be
    // compared only after Settle.
    void Start() {
        m_stack.reset(new CQMHostStackRevolabs());
        ASSERT_TRUE(m_stack->Start(&m_sink));
        Settle();
    }
    void Settle() { ASSERT_TRUE(WaitCommandsDone(*m_stack)); }

    // Members are destroyed in reverse order, so the stack goes before the sink it calls and the
    // bus and audio it uses.
    sim::FakeCoreAudio m_audio;  // under the bus, which passes COM through
    sim::Bus m_bus;
    RecordingSink m_sink;
    std::unique_ptr<CQMHostStackRevolabs> m_stack;
};

// Each mute request adds two calls, the opposite state and then the wanted one. The start's
// mute-off gives true, false; the first MuteOn appends false, true, making four; the second
// appends the same pair, making six.
TEST_F(RevolabsEndpointTest, StartLeavesEndpointUnmutedAndMuteOnMutesIt) {
    size_t mic = m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
    Start();
    EXPECT_EQ(m_audio.MuteCalls(mic), (std::vector<bool>{true, false}));
    EXPECT_FALSE(m_audio.Muted(mic));
    EXPECT_EQ(m_stack->GetMuteState(), Off);

    m_stack->MuteOn();
    EXPECT_EQ(m_stack->GetMuteState(), On) << "Query answers what the client set, at once";
    Settle();
    EXPECT_EQ(m_audio.MuteCalls(mic), (std::vector<bool>{true, false, false, true}));
    EXPECT_TRUE(m_audio.Muted(mic));

    // Already muted: it passes through unmuted and is muted again.
    m_stack->MuteOn();
    Settle();
    EXPECT_EQ(m_audio.MuteCalls(mic), (std::vector<bool>{true, false, false, true, false, true}));
    m_stack->MuteOff();
    Settle();
    EXPECT_FALSE(m_audio.Muted(mic));
}

// One endpoint is a microphone without the name, the other has the name but is a render endpoint.
// Neither may be touched, so both name and direction count.
TEST_F(RevolabsEndpointTest, WithoutMatchingEndpointOnlyTheStateChanges) {
    size_t other = m_audio.AddEndpoint({L"Microphone (USB Audio)"});
    size_t render = m_audio.AddEndpoint({L"Speakers (Revolabs FLX UC 500)", eRender});
    Start();
    m_stack->MuteOn();
    EXPECT_EQ(m_stack->GetMuteState(), On);
    Settle();
    EXPECT_TRUE(m_audio.MuteCalls(other).empty());
    EXPECT_TRUE(m_audio.MuteCalls(render).empty());
}

TEST_F(RevolabsEndpointTest, CallStateSlotsTouchNoEndpoint) {
    size_t mic = m_audio.AddEndpoint({L"Revolabs"});
    Start();
    // Taken after the start has settled, so its own mute calls are not blamed on the slots.
    size_t before = m_audio.MuteCalls(mic).size();
    m_stack->SetCallRinging();
    m_stack->SetCallActive();
    m_stack->SetCallIdle();
    Settle();
    EXPECT_EQ(m_audio.MuteCalls(mic).size(), before);
}

// An arrival's look for the endpoint, and its retries, never stand in the
// way of the client's mute: a retry with nothing left to do queues nothing,
// and a look queued behind a mute step not yet written leaves it.
TEST_F(RevolabsEndpointTest, ArrivalLooksLeaveTheClientsMute) {
    const size_t mic = m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
    Start();  // the first look found the endpoint
    {
        qm::ScopedLock hold(StackProbe::DevicesLock(*m_stack));
        StackProbe::DoPendingWork(*m_stack);
        EXPECT_TRUE(StackProbe::CommandsDone(*m_stack)) << "a retry with no tries left queued a look";
    }
    Settle();
    {
        qm::ScopedLock hold(StackProbe::DevicesLock(*m_stack));
        m_stack->MuteOn();
        // Its first step waits for the lock; the look comes behind it.
        ASSERT_TRUE(WaitUntil([&] { return StackProbe::Writing(*m_stack); }));
        StackProbe::QueueWork(*m_stack, QM::kWorkArrival);
    }
    Settle();
    EXPECT_EQ(m_stack->GetMuteState(), On);
    EXPECT_TRUE(m_audio.Muted(mic)) << "the microphone stayed live";
}

// Where a client's mute comes from: a UI thread in a single-threaded
// apartment, a worker in none, or the stack's own callback (a client that
// joins muted when the device answers).
enum class Caller { SingleThreadedApartment, NoApartment, Callback };

// The instantiation below passes no name function, so its tests are only numbered; this text tells
// which caller failed.
void PrintTo(Caller c, std::ostream* os) {
    *os << (c == Caller::SingleThreadedApartment ? "sta" : c == Caller::NoApartment ? "no_apartment" : "callback");
}

// Mutes its stack when the device answers.
class JoinsMuted : public RecordingSink {
public:
    // MuteOn is called on the reader's thread while the stack is still inside its callback. With
    // stack null, as in the other two cases, the event is only recorded.
    void OnAnswer() override {
        RecordingSink::OnAnswer();
        if (stack) stack->MuteOn();
    }
    QM::IHostHidStack* stack = nullptr;
};

// The third argument puts TestWithParam under StackTest, giving one Test base with both the
// parameter and the shared setup.
class RevolabsAnyCallerTest
    : public StackTest<CQMHostStackRevolabs, JoinsMuted, ::testing::TestWithParam<Caller>> {};

TEST_P(RevolabsAnyCallerTest, MuteReachesTheEndpoint) {
    sim::Device& telephony = m_bus.AddDevice(RevolabsTelephony());
    const size_t mic = m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
    Start();
    ASSERT_FALSE(m_audio.Muted(mic));

    switch (GetParam()) {
    case Caller::SingleThreadedApartment:
    case Caller::NoApartment: {
        const bool sta = GetParam() == Caller::SingleThreadedApartment;
        // COM apartments belong to a thread, so a new one is used and the test thread stays in
        // none.
        std::thread caller([&] {
            if (sta) {
                ASSERT_EQ(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            }
            m_stack->MuteOn();
            EXPECT_EQ(m_stack->GetMuteState(), On);
            if (sta) qm::Api().CoUninitialize();
        });
        // Joined before waiting on the commands; otherwise the queue could look finished before
        // MuteOn had been called.
        caller.join();
        break;
    }
    case Caller::Callback:
        // Set after the start and before the report, because the callback reads it on the reader's
        // thread.
        m_sink.stack = m_stack.get();
        Deliver(telephony, {0x02, 0x04});  // answered on the device
        ASSERT_EQ(Names(m_sink.Events()), Names({Answer}));
        break;
    }
    ASSERT_TRUE(WaitCommandsDone(*m_stack));
    EXPECT_EQ(m_stack->GetMuteState(), On);
    EXPECT_TRUE(m_audio.Muted(mic)) << "the microphone stayed live";
}

INSTANTIATE_TEST_SUITE_P(Callers, RevolabsAnyCallerTest,
                         ::testing::Values(Caller::SingleThreadedApartment, Caller::NoApartment, Caller::Callback));

// A Revolabs stack started from inside another stack's callback (the
// client's SelectStack there): its start sets the endpoint's mute off.
class StartsRevolabs : public RecordingSink {
public:
    void OnAnswer() override {
        RecordingSink::OnAnswer();
        // Runs on the first stack's reader thread. The new stack reports to inner, not to this
        // sink, so an answer it reads doesn't start yet another stack.
        started.reset(new CQMHostStackRevolabs());
        startedOk = started->Start(&inner);
    }
    // Declared before the stack that calls it, so it is destroyed after it.
    RecordingSink inner;
    std::unique_ptr<CQMHostStackRevolabs> started;
    // Set on the reader's thread once Start has returned; the test thread waits for it before
    // using started.
    std::atomic<bool> startedOk{false};
};

TEST(RevolabsStartedInACallback, SetsTheEndpointMuteOff) {
    sim::FakeCoreAudio audio;
    sim::Bus bus;
    const size_t mic = audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
    sim::Device& revolabs = bus.AddDevice(RevolabsTelephony());
    (void)revolabs;
    StartsRevolabs sink;
    {
        // The first Revolabs stack's answer starts the second from its reader.
        CQMHostStackRevolabs first;
        ASSERT_TRUE(first.Start(&sink));
        // The first stack's own mute-off must be finished before the count is taken, or its calls
        // would pass for the second's.
        ASSERT_TRUE(WaitCommandsDone(first));
        const size_t before = audio.MuteCalls(mic).size();
        Deliver(revolabs, {0x02, 0x04});
        // The read Deliver waits for may be the new stack's, made before
        // its Start has returned to the callback.
        ASSERT_TRUE(WaitUntil([&] { return sink.startedOk.load(); }));
        ASSERT_TRUE(WaitCommandsDone(*sink.started));
        const std::vector<bool> calls = audio.MuteCalls(mic);
        // Only the calls after the count are compared: if the first start left two, the tail from
        // index 2 is the second start's true, false.
        EXPECT_EQ(std::vector<bool>(calls.begin() + static_cast<long>(before), calls.end()),
                  (std::vector<bool>{true, false}));
        EXPECT_FALSE(audio.Muted(mic));
        sink.started.reset();
    }
    // Both stacks are gone by now, the second by the reset and the first at the end of the block,
    // so anything left is a leak.
    EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
    EXPECT_TRUE(audio.Clean()) << audio.Report();
}

}  // namespace endpoint

}  // namespace
