// The device goes away in the middle of a call (reads and writes then fail
// as Windows fails them for a removed device): the stack closes its records
// at once and keeps running, its reader looks for the device at most about
// once a second (no notifications here) instead of spinning, every call of
// the client still returns and still changes the state, and destruction
// leaves nothing behind.
#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid/device_internal.h"
#include "sim/fake_core_audio.h"
#include "stacks/proof_support.h"
#include "support/diag_trace.h"

namespace {

using namespace proof;
using QM::StackProbe;
using stacktest::kWaitMs;
using stacktest::WaitUntil;

enum Family { Jabra, Logitech, Revolabs };

struct GoneCase {
    const char* name;
    Family family;
    const char* stackId;
    sim::Report answer;
    int devicesRead;    // interfaces the reader reads
    bool present;       // false: the family's device was never there
    bool watched = false;  // the platform tells of interfaces coming and going
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

const GoneCase kCases[] = {
    {"Jabra", Jabra, kStackIdJabra, {0x02, 0x01, 0x00}, 1, true},
    {"Logitech", Logitech, kStackIdLogitech, {0x08, 0x03}, 1, true},
    {"Revolabs", Revolabs, kStackIdRevolabs, {0x02, 0x04}, 2, true},
    {"JabraNeverThere", Jabra, kStackIdJabra, {}, 0, false},
    {"RevolabsNeverThere", Revolabs, kStackIdRevolabs, {}, 0, false},
};

// A generous bound on the reader's wake-ups: it detects a spin, it does not
// time the reader (one rescan a second while the device is missing).
const double kMaxWakesPerSecond = 3;
const double kMaxCallsPerWake = 40;

class DeviceGone : public ::testing::TestWithParam<GoneCase> {
protected:
    void SetUp() override {
        const GoneCase& c = GetParam();
        // Mostly no notifications: the reader looks for the device by itself.
        m_bus.SetNotifications(c.watched);
        if (c.present) {
            switch (c.family) {
            case Jabra:
                m_devices = {&m_bus.AddDevice(JabraTelephony()), &m_bus.AddDevice(JabraVendor())};
                break;
            case Logitech: m_devices = {&m_bus.AddDevice(LogitechTelephony(kLogitechBitmaskPid))}; break;
            case Revolabs:
                m_devices = {&m_bus.AddDevice(RevolabsTelephony()), &m_bus.AddDevice(RevolabsVendor())};
                break;
            }
        }
        m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
        ASSERT_TRUE(SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_host = CreateQMHost(&m_client);
        ASSERT_NE(m_host, nullptr);
        m_watchdog.Arm(c.name);
        ASSERT_TRUE(m_host->SelectStack(c.stackId));
    }
    void TearDown() override {
        {
            // Destruction returns even with the device gone.
            DestroyQMHost(m_host);
            m_client.destroyed = true;
        }
        m_watchdog.Disarm();
        qm::Api().CoUninitialize();
        EXPECT_EQ(m_client.lateCallbacks, 0);
        EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
        EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
        for (sim::Device* d : m_devices) EXPECT_EQ(d->OpenHandles(), 0);
    }

    sim::Device& Telephony() { return *m_devices[0]; }

    int RecordedCall() {
        QM::IHostHidStack* stack = static_cast<QM::CQMHostHidImp*>(m_host)->StackForTesting();
        if (GetParam().family == Jabra) return StackProbe::CallState(*static_cast<QM::CQMHostStackJabra*>(stack));
        return StackProbe::CallState(*static_cast<QM::CQMHostStackLogitech*>(stack));
    }

    // Gets a call going: rung, and answered on the device.
    void AnswerOnTheDevice() {
        const GoneCase& c = GetParam();
        SetCall(m_host, HostCallRinging);
        if (c.family != Revolabs) {
            ASSERT_TRUE(WaitUntil([&] { return RecordedCall() == QM::CallRinging; }));
        }
        ASSERT_TRUE(Telephony().WaitForReadPending(kWaitMs));
        Telephony().PushInput(c.answer);
        ASSERT_TRUE(WaitUntil([&] { return m_client.answers == 1; }));
        if (c.family == Revolabs) {
            SetCall(m_host, HostCallActive);
            return;
        }
        // The answer recorded the call active already: a mark that is no
        // call state tells when the command thread has done its own part.
        MarkCall();
        SetCall(m_host, HostCallActive);
        ASSERT_TRUE(WaitUntil([&] { return RecordedCall() == QM::CallActive; }));
    }

    void MarkCall() {
        QM::IHostHidStack* stack = static_cast<QM::CQMHostHidImp*>(m_host)->StackForTesting();
        if (GetParam().family == Jabra) StackProbe::SetCallState(*static_cast<QM::CQMHostStackJabra*>(stack), 0x55);
        else StackProbe::SetCallState(*static_cast<QM::CQMHostStackLogitech*>(stack), 0x55);
    }

    void Unplug() {
        for (sim::Device* d : m_devices) d->Unplug();
    }

    // The reader's activity over about a second, once it has seen the loss.
    struct Rates {
        double reads, wakes, scans, calls, seconds;
    };
    Rates Measure() {
        Sleep(250);
        const long reads = m_bus.CallCount("ReadFile"), wakes = m_bus.CallCount("WaitForMultipleObjects"),
                   scans = m_bus.CallCount("SetupDiGetClassDevsA"), calls = m_bus.CallCount();
        const DWORD start = GetTickCount();
        Sleep(2000);
        const double seconds = (GetTickCount() - start) / 1000.0;
        return {(m_bus.CallCount("ReadFile") - reads) / seconds,
                (m_bus.CallCount("WaitForMultipleObjects") - wakes) / seconds,
                (m_bus.CallCount("SetupDiGetClassDevsA") - scans) / seconds, (m_bus.CallCount() - calls) / seconds,
                seconds};
    }

    void ExpectPaced(const Rates& r) {
        const GoneCase& c = GetParam();
        printf("%s: %.1f reads, %.1f waits, %.1f rescans, %.1f platform calls per second\n", c.name, r.reads, r.wakes,
               r.scans, r.calls);
        EXPECT_EQ(r.reads, 0) << "a gone device's records are closed, not read";
        EXPECT_LE(r.wakes, kMaxWakesPerSecond) << "the reader spins";
        EXPECT_GE(r.scans, 0.25) << "the reader no longer looks for the device";
        EXPECT_LE(r.scans, kMaxWakesPerSecond);
        EXPECT_LE(r.calls, kMaxWakesPerSecond * kMaxCallsPerWake);
        for (sim::Device* d : m_devices) EXPECT_EQ(d->OpenHandles(), 0) << "closed at once on removal";
    }

    sim::FakeCoreAudio m_audio;  // under the bus, which passes COM through
    sim::Bus m_bus;
    std::vector<sim::Device*> m_devices;
    Client m_client;
    IQMHost* m_host = nullptr;
    Watchdog m_watchdog;
};

TEST_P(DeviceGone, ReaderPacesItselfAndTheClientIsStillServed) {
    const GoneCase& c = GetParam();
    if (c.present) {
        AnswerOnTheDevice();
        Unplug();
    }
    ExpectPaced(Measure());
    for (sim::Device* d : m_devices) EXPECT_FALSE(d->Present());

    // The client's calls return and change the state; the reports are lost.
    unsigned char muted = 0xEE;
    unsigned char present = 0xEE;
    EXPECT_TRUE(m_host->Query(HostItemDevice, &present));
    EXPECT_EQ(present, 0);
    const long writes = m_bus.CallCount("WriteFile");
    SetMute(m_host, 1);
    EXPECT_TRUE(m_host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, 1);
    EXPECT_EQ(m_bus.CallCount("WriteFile"), writes) << "writes are skipped while the device is missing";
    SetMute(m_host, 0);
    EXPECT_TRUE(m_host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, 0);
    EXPECT_TRUE(m_host->IsReady());
    SetCall(m_host, HostCallIdle);
    if (c.family != Revolabs) {
        EXPECT_TRUE(WaitUntil([&] { return RecordedCall() == QM::CallIdle; }));
    }
    // Nothing the gone device might have sent reaches the client.
    const int before = m_client.total;
    for (sim::Device* d : m_devices) d->PushInput(c.answer);
    Sleep(150);
    EXPECT_EQ(m_client.total, before);
}

// Writes under way when the device goes (families that write): the one in
// the driver fails, the one waiting behind it is skipped, and the calls that
// made them return.
class WritesUnderWay : public DeviceGone {};

TEST_P(WritesUnderWay, FailAndTheirCallersReturn) {
    AnswerOnTheDevice();
    Telephony().HoldOutput(true);
    Telephony().ClearWrites();
    std::thread client([&] { SetMute(m_host, 1); });  // its report stays in the driver
    SetCall(m_host, HostCallIdle);                      // the command thread's reports too
    // Writes to one device take turns: one is in the driver, the other waits for it.
    ASSERT_TRUE(WaitUntil([&] { return Telephony().HeldOutput() >= 1; }));
    Sleep(50);  // the second writer reaches the device's write lock
    Unplug();
    client.join();
    EXPECT_TRUE(WaitUntil([&] { return RecordedCall() == QM::CallIdle; }));
    unsigned char muted = 0xEE;
    EXPECT_TRUE(m_host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, 1);
    EXPECT_EQ(Telephony().HeldOutput(), 0u);
}

// A driver that stops completing anything, cancellations included, in the
// middle of a call (families that write): the write gives up within its
// bounds, its memory is kept for the system, and the stack drops the device
// as after a removal, keeping the call and the mute the client set; a stack
// switch and the destruction (the fixture's) still return.
class NeverCancelled : public DeviceGone {};

TEST_P(NeverCancelled, TheStackDropsTheDeviceAndKeepsItsState) {
    unsigned char reports = 1;
    m_host->Control(HostItemDevice, &reports);
    AnswerOnTheDevice();
    const long kept = qm::hid::KeptOperations();
    const int gone = m_client.devicesGone;
    Telephony().IgnoreCancellations(true);
    Telephony().HoldOutput(true);
    // Its report stays in the driver for good.
    std::thread client([&] { SetMute(m_host, 1); });
    client.join();
    ASSERT_TRUE(WaitUntil([&] { return m_client.devicesGone > gone; }, 30000)) << "the stack keeps the dead device";
    EXPECT_GE(qm::hid::KeptOperations(), kept + 1);
    EXPECT_GE(Telephony().StuckOperations(), 1u);
    EXPECT_TRUE(Telephony().OperationsIntact()) << "an operation's memory was freed";
    EXPECT_EQ(RecordedCall(), QM::CallActive);
    unsigned char muted = 0xEE;
    EXPECT_TRUE(m_host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, 1);
}

TEST_P(NeverCancelled, AStackSwitchReturnsAndClosesTheDevice) {
    AnswerOnTheDevice();
    Telephony().IgnoreCancellations(true);
    Telephony().HoldOutput(true);
    SetCall(m_host, HostCallIdle);  // the command thread's report stays in the driver
    ASSERT_TRUE(WaitUntil([&] { return Telephony().HeldOutput() >= 1; }));
    const char* other = GetParam().family == Jabra ? kStackIdLogitech : kStackIdJabra;
    EXPECT_TRUE(m_host->SelectStack(other));
    for (sim::Device* d : m_devices) EXPECT_EQ(d->OpenHandles(), 0);
    EXPECT_TRUE(Telephony().OperationsIntact()) << "an operation's memory was freed";
}

// A device that took the call but holds the release's report: the stop
// abandons that write after a short grace, as it abandons one in flight
// (aborted), instead of waiting out the write's bound (timed out).
TEST_P(WritesUnderWay, AStopAbandonsTheReleaseTheDeviceHolds) {
    AnswerOnTheDevice();
    QM::IHostHidStack* stack = static_cast<QM::CQMHostHidImp*>(m_host)->StackForTesting();
    ASSERT_TRUE(WaitUntil([&] { return StackProbe::CommandsDone(*stack); }));
    struct Errors {
        std::mutex lock;
        std::vector<std::string> lines;
        static void Observe(void* context, const char* line, size_t prefix) {
            Errors& self = *static_cast<Errors*>(context);
            if (!strstr(line + prefix, ": error ")) return;
            std::lock_guard<std::mutex> hold(self.lock);
            self.lines.push_back(line + prefix);
        }
    } errors;
    Telephony().ClearWrites();
    Telephony().HoldOutput(true);
    qm::SetDiagTraceObserver(&Errors::Observe, &errors);
    const char* other = GetParam().family == Jabra ? kStackIdLogitech : kStackIdJabra;
    EXPECT_TRUE(m_host->SelectStack(other));
    qm::SetDiagTraceObserver(nullptr, nullptr);
    Telephony().HoldOutput(false);
    EXPECT_EQ(Telephony().Writes().size(), 1u) << "the release never reached the device";
    bool aborted = false;
    for (const std::string& line : errors.lines) {
        aborted = aborted || line.find(": error 995") != std::string::npos;
        EXPECT_EQ(line.find(": error 1460"), std::string::npos) << "the release waited out its bound: " << line;
    }
    EXPECT_TRUE(aborted) << "the release was not abandoned by the stop";
    for (sim::Device* d : m_devices) EXPECT_EQ(d->OpenHandles(), 0);
}

// The dead device is still there: the rescans that look for a device (at
// the reader's pace, or on another interface's arrival) pass it over, since
// each open of it would leave one more request with the system for good;
// once it has gone and come back it is taken again.
class DeadDevice : public DeviceGone {
protected:
    // Another interface of the family's vendor, which no stack takes; once
    // it has been looked at, the rescan before the one that saw it is over.
    void AddNeighbourAndWaitForARescan() {
        const unsigned short vendor = Telephony().Config().vendorId;
        const unsigned short product = static_cast<unsigned short>(0x0AA0 + m_neighbours++);
        sim::Device& other = m_bus.AddDevice({.path = sim::HidPath(vendor, product, 0), .vendorId = vendor,
                                              .productId = product, .usagePage = 0x000C, .usage = 0x0001,
                                              .inputReportLength = 3, .outputReportLength = 0});
        ASSERT_TRUE(WaitUntil([&] { return !other.Opens().empty(); })) << "no rescan looked at the new interface";
    }
    int Arrivals() const { return m_client.deviceChanges - m_client.devicesGone; }
    int m_neighbours = 0;
};

TEST_P(DeadDevice, IsNotOpenedAgainUntilItIsRemoved) {
    unsigned char reports = 1;
    m_host->Control(HostItemDevice, &reports);
    AnswerOnTheDevice();
    const int opens = Telephony().ReadWriteOpens();
    const int gone = m_client.devicesGone;
    Telephony().IgnoreCancellations(true);
    Telephony().HoldOutput(true);
    SetMute(m_host, 1);  // its report stays in the driver for good
    ASSERT_TRUE(WaitUntil([&] { return m_client.devicesGone > gone; }, 30000)) << "the stack keeps the dead device";
    const long kept = qm::hid::KeptOperations();
    AddNeighbourAndWaitForARescan();
    AddNeighbourAndWaitForARescan();
    EXPECT_EQ(Telephony().ReadWriteOpens(), opens) << "the dead device was opened again";
    EXPECT_EQ(qm::hid::KeptOperations(), kept);
    EXPECT_EQ(m_client.devicesGone, gone + 1);

    // Unplugged (with no notifications a rescan sees it missing), plugged
    // again and answering.
    Telephony().HoldOutput(false);
    Telephony().IgnoreCancellations(false);
    const int arrivals = Arrivals();
    Telephony().Unplug();
    if (!GetParam().watched) AddNeighbourAndWaitForARescan();
    Telephony().Replug();
    ASSERT_TRUE(WaitUntil([&] { return Arrivals() > arrivals; })) << "the device that came back was not taken";
    EXPECT_EQ(Telephony().ReadWriteOpens(), opens + 1);
}

// However many other interfaces go while it is dead (the watch tells each
// removal), the dead device stays closed: only its own removal lets it be
// opened again, and it leaves no more requests with the system.
TEST_P(DeadDevice, StaysClosedWhileManyOthersComeAndGo) {
    if (!GetParam().watched) GTEST_SKIP() << "without notifications a rescan sees it listed";
    std::vector<sim::Device*> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(&m_bus.AddDevice({.path = sim::HidPath(0x045E, static_cast<unsigned short>(0x0700 + i), 0),
                                           .vendorId = 0x045E, .productId = static_cast<unsigned short>(0x0700 + i),
                                           .usagePage = 0x0001, .usage = 0x0006, .inputReportLength = 9}));
    }
    unsigned char reports = 1;
    m_host->Control(HostItemDevice, &reports);
    AnswerOnTheDevice();
    const int opens = Telephony().ReadWriteOpens();
    const int gone = m_client.devicesGone;
    Telephony().IgnoreCancellations(true);
    Telephony().HoldOutput(true);
    SetMute(m_host, 1);  // its report stays in the driver for good
    ASSERT_TRUE(WaitUntil([&] { return m_client.devicesGone > gone; }, 30000)) << "the stack keeps the dead device";
    const long kept = qm::hid::KeptOperations();
    const int arrivalsAtDeath = Arrivals();
    for (int round = 0; round < 3; ++round) {
        for (sim::Device* d : others) d->Unplug();
        for (sim::Device* d : others) d->Replug();
        AddNeighbourAndWaitForARescan();
        EXPECT_EQ(Telephony().ReadWriteOpens(), opens) << "the dead device was opened again, round " << round;
    }
    EXPECT_EQ(qm::hid::KeptOperations(), kept);
    EXPECT_EQ(m_client.devicesGone, gone + 1);
    EXPECT_EQ(Arrivals(), arrivalsAtDeath) << "no arrival told for the dead device";

    Telephony().HoldOutput(false);
    Telephony().IgnoreCancellations(false);
    const int arrivals = Arrivals();
    Telephony().Unplug();
    Telephony().Replug();
    ASSERT_TRUE(WaitUntil([&] { return Arrivals() > arrivals; })) << "the device that came back was not taken";
    EXPECT_EQ(Telephony().ReadWriteOpens(), opens + 1);
}

// With no notifications nothing tells of the removal of Jabra's vendor
// interface, which the stack does not read: it is held only beside the
// telephony interface. Here the telephony interface goes first, and the
// rescans that look for it find the vendor interface still there for a while.
class StaggeredRemoval : public DeviceGone {};

TEST_P(StaggeredRemoval, LeavesNoUnreadInterfaceHeld) {
    AnswerOnTheDevice();
    sim::Device& vendor = *m_devices[1];
    Telephony().Unplug();
    // Once a second rescan has begun, the one right after the loss is over.
    const long scans = m_bus.CallCount("SetupDiGetClassDevsA");
    ASSERT_TRUE(WaitUntil([&] { return m_bus.CallCount("SetupDiGetClassDevsA") >= scans + 2; }));
    vendor.Unplug();
    EXPECT_TRUE(WaitUntil([&] { return vendor.OpenHandles() == 0; })) << "the gone vendor interface is still held";
    Telephony().Replug();
    vendor.Replug();
    EXPECT_TRUE(WaitUntil([&] { return Telephony().OpenHandles() == 1 && vendor.OpenHandles() == 1; }))
        << "the device that came back was not taken whole";
}

const GoneCase kDeadCases[] = {
    {"Jabra", Jabra, kStackIdJabra, {0x02, 0x01, 0x00}, 1, true, false},
    {"JabraWatched", Jabra, kStackIdJabra, {0x02, 0x01, 0x00}, 1, true, true},
    {"Logitech", Logitech, kStackIdLogitech, {0x08, 0x03}, 1, true, false},
    {"LogitechWatched", Logitech, kStackIdLogitech, {0x08, 0x03}, 1, true, true},
};

INSTANTIATE_TEST_SUITE_P(Families, DeviceGone, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Families, WritesUnderWay, ::testing::Values(kCases[0], kCases[1]),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Families, NeverCancelled, ::testing::Values(kCases[0], kCases[1]),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Families, StaggeredRemoval, ::testing::Values(kCases[0]),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Families, DeadDevice, ::testing::ValuesIn(kDeadCases),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return info.param.name; });

}  // namespace
