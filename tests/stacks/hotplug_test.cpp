// Devices that come and go while a stack runs: on removal the records close
// at once, the state stays and Query still answers; on arrival the stack
// brings the device to the recorded call state and mute with its family's
// sequence, report by report, and invents no callback. With notifications
// and without them (the reader then rescans by itself, about once a second).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sim/fake_core_audio.h"
#include "stacks/proof_support.h"

namespace {

using namespace proof;
using QM::StackProbe;
using stacktest::Hexes;
using stacktest::kWaitMs;
using stacktest::WaitUntil;

enum Kind { Jabra, LogitechBitmask, LogitechSeparate, Revolabs };
const char* const kKindNames[] = {"Jabra", "LogitechBitmask", "LogitechSeparate", "Revolabs"};

const char* StackIdOf(Kind k) {
    return k == Jabra ? kStackIdJabra : k == Revolabs ? kStackIdRevolabs : kStackIdLogitech;
}

// A client that records what it hears, as "status 2 1" or "action 0".
class Recorder : public IQMHostCallback {
public:
    void OnCallAction(int action, int) override { Add("action " + std::to_string(action)); }
    void OnStatusChanged(int item, const unsigned char* value) override {
        Add("status " + std::to_string(item) + " " + std::to_string(*value));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        out.swap(m_calls);
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }

private:
    void Add(const std::string& c) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(c);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

class Plugged : public ::testing::Test {
protected:
    void Build(Kind kind, bool notifications) {
        m_kind = kind;
        m_bus.SetNotifications(notifications);
        switch (kind) {
        case Jabra: m_devices = {&m_bus.AddDevice(JabraTelephony()), &m_bus.AddDevice(JabraVendor())}; break;
        case LogitechBitmask: m_devices = {&m_bus.AddDevice(LogitechTelephony(kLogitechBitmaskPid))}; break;
        case LogitechSeparate: m_devices = {&m_bus.AddDevice(LogitechTelephony(kLogitechSeparatePid))}; break;
        case Revolabs:
            m_devices = {&m_bus.AddDevice(RevolabsTelephony()), &m_bus.AddDevice(RevolabsVendor())};
            break;
        }
        m_host = CreateQMHost(&m_client);
        ASSERT_NE(m_host, nullptr);
        ASSERT_TRUE(m_host->SelectStack(StackIdOf(kind)));
        const unsigned char on = 1;
        m_host->Control(HostItemDevice, &on);
    }
    void TearDown() override {
        if (m_host) DestroyQMHost(m_host);
        EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
        EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
    }

    sim::Device& Telephony() { return *m_devices[0]; }

    int RecordedCall() {
        QM::IHostHidStack* stack = static_cast<QM::CQMHostHidImp*>(m_host)->StackForTesting();
        if (m_kind == Jabra) return StackProbe::CallState(*static_cast<QM::CQMHostStackJabra*>(stack));
        return StackProbe::CallState(*static_cast<QM::CQMHostStackLogitech*>(stack));
    }

    // Until the stack's command thread has written what it was asked.
    bool Settled() { return stacktest::WaitCommandsDone(*static_cast<QM::CQMHostHidImp*>(m_host)->StackForTesting()); }

    // Sets the client's call state and waits until the stack has acted on it.
    void Call(unsigned char value) {
        SetCall(m_host, value);
        ASSERT_TRUE(Settled());
    }

    bool Present() {
        unsigned char b = 0xEE;
        return m_host->Query(HostItemDevice, &b) && b == 1;
    }

    void Unplug() {
        for (sim::Device* d : m_devices) d->Unplug();
    }
    void Replug() {
        for (sim::Device* d : m_devices) d->Replug();
    }

    sim::FakeCoreAudio m_audio;  // under the bus, which passes COM through
    sim::Bus m_bus;
    Kind m_kind = Jabra;
    std::vector<sim::Device*> m_devices;
    Recorder m_client;
    IQMHost* m_host = nullptr;
};

// The arrival sequence of each family, by call state and mute.
std::vector<sim::Report> ArrivalSequence(Kind kind, unsigned char call, bool muted) {
    static const Arriving kFamilies[] = {Arriving::Jabra, Arriving::LogitechBitmask, Arriving::LogitechSeparate,
                                         Arriving::Revolabs};
    return ArrivalReports(kFamilies[kind], call, muted);
}

struct PlugCase {
    Kind kind;
    unsigned char call;
    bool muted;
    bool notifications;
};

std::string CaseName(const ::testing::TestParamInfo<PlugCase>& info) {
    static const char* const kCalls[] = {"Ringing", "Active", "Idle"};
    const PlugCase& c = info.param;
    return std::string(kKindNames[c.kind]) + kCalls[c.call] + (c.muted ? "Muted" : "Live") +
           (c.notifications ? "" : "Rescan");
}

std::vector<PlugCase> AllPlugCases() {
    std::vector<PlugCase> cases;
    for (int k = Jabra; k <= Revolabs; ++k) {
        for (unsigned char call : {HostCallRinging, HostCallActive, HostCallIdle}) {
            for (bool muted : {false, true}) cases.push_back({static_cast<Kind>(k), call, muted, true});
        }
    }
    // Without notifications, one case a family.
    for (int k = Jabra; k <= Revolabs; ++k) cases.push_back({static_cast<Kind>(k), HostCallActive, true, false});
    return cases;
}

class PlugTable : public Plugged, public ::testing::WithParamInterface<PlugCase> {};

TEST_P(PlugTable, UnplugKeepsTheStateAndArrivalShowsIt) {
    const PlugCase& c = GetParam();
    size_t endpoint = 0;
    if (c.kind == Revolabs) endpoint = m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
    Build(c.kind, c.notifications);
    Watchdog watchdog;
    watchdog.Arm(CaseName({c, 0}));
    Call(c.call);
    SetMute(m_host, c.muted ? 1 : 0);
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(Present());
    const size_t endpointCalls = c.kind == Revolabs ? m_audio.MuteCalls(endpoint).size() : 0;
    m_client.Take();

    Unplug();
    ASSERT_TRUE(WaitUntil([&] { return !Present(); }));
    for (sim::Device* d : m_devices) EXPECT_TRUE(WaitUntil([&] { return d->OpenHandles() == 0; })) << "records closed";
    unsigned char muted = 0xEE;
    EXPECT_TRUE(m_host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, c.muted ? 1 : 0) << "the mute stays across the removal";
    Telephony().ClearWrites();

    Replug();
    const std::vector<sim::Report> expected = ArrivalSequence(c.kind, c.call, c.muted);
    ASSERT_TRUE(WaitUntil([&] { return Present(); }));
    ASSERT_TRUE(Telephony().WaitForWrites(expected.size(), kWaitMs));
    if (c.kind == Revolabs) {
        ASSERT_TRUE(WaitUntil([&] { return m_audio.MuteCalls(endpoint).size() >= endpointCalls + 2; }));
        const std::vector<bool> calls = m_audio.MuteCalls(endpoint);
        EXPECT_EQ(std::vector<bool>(calls.begin() + static_cast<long>(endpointCalls), calls.end()),
                  (std::vector<bool>{!c.muted, c.muted}));
    }
    ASSERT_TRUE(Settled());  // nothing more follows
    EXPECT_EQ(Hexes(Telephony().Writes()), Hexes(expected));
    EXPECT_EQ(m_client.Take(), (std::vector<std::string>{"status 2 0", "status 2 1"})) << "no callback invented";
    EXPECT_TRUE(m_host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, c.muted ? 1 : 0);
    watchdog.Disarm();
}

INSTANTIATE_TEST_SUITE_P(Families, PlugTable, ::testing::ValuesIn(AllPlugCases()), CaseName);

class PerFamily : public Plugged, public ::testing::WithParamInterface<Kind> {};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) { return kKindNames[info.param]; }

TEST_P(PerFamily, SecondDeviceOfTheFamilyIsTakenWhenTheOpenOneGoes) {
    const Kind kind = GetParam();
    // An older device of the family, enumerated first, so the newer one is
    // opened at the start.
    sim::DeviceConfig other = kind == Jabra ? JabraTelephony() : kind == Revolabs ? RevolabsTelephony()
                                                                               : LogitechTelephony(kind == LogitechBitmask ? kLogitechBitmaskPid : kLogitechSeparatePid);
    other.path = sim::HidPath(other.vendorId, other.productId, 7, 9);
    sim::Device& second = m_bus.AddDevice(other);
    Build(kind, true);
    EXPECT_EQ(second.OpenHandles(), 0);
    EXPECT_EQ(Telephony().OpenHandles(), 1);
    m_client.Take();

    Telephony().Unplug();
    ASSERT_TRUE(WaitUntil([&] { return second.OpenHandles() == 1; })) << "the stack moves to the other device";
    EXPECT_TRUE(WaitUntil([&] { return Present() && m_client.Count() == 2; }));
    EXPECT_EQ(Telephony().OpenHandles(), 0);
    EXPECT_EQ(m_client.Take(), (std::vector<std::string>{"status 2 0", "status 2 1"}));
    // Its input now reaches the client.
    if (kind == Revolabs) {
        ASSERT_TRUE(second.WaitForReadPending(kWaitMs));
        second.PushInput({0x02, 0x04});
        EXPECT_TRUE(WaitUntil([&] { return m_client.Count() == 1; }));
    }
    for (sim::Device* d : m_devices) d->Unplug();
}

TEST_P(PerFamily, AbsentAtStartPickedUpOnArrival) {
    const Kind kind = GetParam();
    Build(kind, true);
    Unplug();
    ASSERT_TRUE(WaitUntil([&] { return m_client.Count() == 1; })) << "the removal's callback";
    m_client.Take();
    DestroyQMHost(m_host);
    // A new stack with no device: it waits, and takes the device when it comes.
    m_host = CreateQMHost(&m_client);
    ASSERT_TRUE(m_host->SelectStack(StackIdOf(kind)));
    EXPECT_FALSE(Present());
    Replug();
    EXPECT_TRUE(WaitUntil([&] { return Present(); }));
    for (sim::Device* d : m_devices) EXPECT_TRUE(WaitUntil([&] { return d->OpenHandles() == 1; }));
    EXPECT_TRUE(m_client.Take().empty()) << "callbacks only for a client that asked";
}

// The client's own hid_* device of the family is neither closed nor read by
// the stack's plug handling.
TEST_P(PerFamily, ClientsOwnDeviceIsUntouched) {
    const Kind kind = GetParam();
    Build(kind, true);
    hid_device* own = hid_open_path(Telephony().Config().path.c_str());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(Telephony().OpenHandles(), 2);
    Unplug();
    ASSERT_TRUE(WaitUntil([&] { return !Present(); }));
    Replug();
    ASSERT_TRUE(WaitUntil([&] { return Present(); }));
    EXPECT_GE(Telephony().OpenHandles(), 2) << "the client's handle is its own";
    hid_close(own);
}

TEST_P(PerFamily, IdleStackDoesNotWake) {
    const Kind kind = GetParam();
    Build(kind, true);
    Sleep(100);
    const long waits = m_bus.CallCount("WaitForMultipleObjects");
    const long calls = m_bus.CallCount();
    Sleep(1500);
    EXPECT_EQ(m_bus.CallCount("WaitForMultipleObjects"), waits) << "a silent device wakes no reader";
    EXPECT_EQ(m_bus.CallCount(), calls);
}

// 1,000 unplug and plug cycles: nothing grows. Where the platform gives no
// notification each arrival waits for a rescan, so a few cycles there.
TEST_P(PerFamily, ThousandPlugCyclesLeaveNothingBehind) {
    const Kind kind = GetParam();
    Build(kind, true);
    const int cycles = m_bus.NotificationRegistrations() > 0 ? 1000 : 5;
    const int handles = m_bus.OpenHandles(), events = m_bus.OpenEvents(), threads = m_bus.LiveThreads();
    Watchdog watchdog;
    for (int i = 0; i < cycles; ++i) {
        if (i % 20 == 0) watchdog.Arm("plug cycle " + std::to_string(i));
        Unplug();
        ASSERT_TRUE(WaitUntil([&] { return !Present(); })) << "cycle " << i;
        Replug();
        ASSERT_TRUE(WaitUntil([&] { return Present(); })) << "cycle " << i;
    }
    watchdog.Disarm();
    EXPECT_TRUE(WaitUntil([&] { return m_bus.OpenHandles() == handles; })) << m_bus.OpenHandles() << " vs " << handles;
    EXPECT_EQ(m_bus.OpenEvents(), events);
    EXPECT_EQ(m_bus.LiveThreads(), threads);
    // The last arrival's callback comes just after the device shows present.
    EXPECT_TRUE(WaitUntil([&] { return m_client.Count() >= 2u * cycles; }));
    EXPECT_EQ(m_client.Take().size(), 2u * cycles);
}

INSTANTIATE_TEST_SUITE_P(Families, PerFamily, ::testing::Values(Jabra, LogitechBitmask, Revolabs), KindName);

// A Revolabs device whose audio endpoint comes some seconds after its HID
// interface: the mute reaches the endpoint once it is there.
TEST_F(Plugged, RevolabsEndpointThatComesLaterTakesTheMute) {
    sim::EndpointConfig late{L"Microphone (Revolabs FLX UC 500)"};
    late.state = DEVICE_STATE_NOTPRESENT;
    const size_t endpoint = m_audio.AddEndpoint(late);
    Build(Revolabs, true);
    SetMute(m_host, 1);
    Unplug();
    ASSERT_TRUE(WaitUntil([&] { return !Present(); }));
    Replug();
    ASSERT_TRUE(WaitUntil([&] { return Present(); }));
    Sleep(1500);
    EXPECT_TRUE(m_audio.MuteCalls(endpoint).empty());
    m_audio.Change(endpoint, [](sim::EndpointConfig& e) { e.state = DEVICE_STATE_ACTIVE; });
    ASSERT_TRUE(WaitUntil([&] { return m_audio.MuteCalls(endpoint).size() >= 2; }));
    EXPECT_EQ(m_audio.MuteCalls(endpoint), (std::vector<bool>{false, true}));
    EXPECT_TRUE(m_audio.Muted(endpoint));
}

// Removal while the client's write is in the driver, and a stop while the
// device is away and comes back.
TEST_F(Plugged, UnplugDuringAWriteAndArrivalDuringAStop) {
    Build(Jabra, true);
    Telephony().HoldOutput(true);
    std::thread client([&] { SetMute(m_host, 1); });
    ASSERT_TRUE(WaitUntil([&] { return Telephony().HeldOutput() == 1; }));
    Unplug();
    client.join();
    ASSERT_TRUE(WaitUntil([&] { return !Present(); }));
    Telephony().HoldOutput(false);
    std::thread plugger([&] { Replug(); });
    DestroyQMHost(m_host);
    m_host = nullptr;
    plugger.join();
    EXPECT_EQ(Telephony().OpenHandles(), 0);
}

// An interface that is there at the start but will not open then (a sharing
// violation, a transient error): no arrival will come for it, so the reader
// tries it again by itself, notifications or not.
TEST_F(Plugged, PresentAtStartButNotOpenedIsTriedAgain) {
    for (bool notifications : {true, false}) {
        SCOPED_TRACE(notifications ? "with notifications" : "without");
        // The enumeration opens the interface first, then the stack does.
        m_bus.FailCall("CreateFileA", 2, ERROR_SHARING_VIOLATION);
        Build(LogitechBitmask, notifications);
        EXPECT_TRUE(WaitUntil([&] { return Present(); }));
        DestroyQMHost(m_host);
        m_host = nullptr;
        m_bus.ClearFailures();
    }
}

// A device that comes back in an active call is judged as showing it: its
// hook off, as the arrival's reports light it. Its first report with the
// hook still off is no event; putting it down is the hang-up.
TEST_F(Plugged, ReplugInActiveCallInventsNothingAndHangsUpOnTheHook) {
    Build(LogitechSeparate, true);
    SetMute(m_host, 0);
    Call(HostCallRinging);
    ASSERT_TRUE(Telephony().WaitForReadPending(kWaitMs));
    Telephony().PushInput({0x08, 0x01});  // off hook: answered on the device
    ASSERT_TRUE(WaitUntil([&] { return RecordedCall() == QM::CallActive; }));
    Unplug();
    ASSERT_TRUE(WaitUntil([&] { return !Present(); }));
    Replug();
    ASSERT_TRUE(WaitUntil([&] { return Present(); }));
    ASSERT_TRUE(WaitUntil([&] { return m_client.Count() == 3; })) << "answer, removal, arrival";
    m_client.Take();
    ASSERT_TRUE(Telephony().WaitForReadPending(kWaitMs));
    Telephony().PushInput({0x08, 0x01});  // its first report: the hook as shown
    Telephony().PushInput({0x08, 0x11});  // then a mute press, to see the first one handled
    ASSERT_TRUE(WaitUntil([&] { return m_client.Count() >= 1; }));
    EXPECT_EQ(m_client.Take(), (std::vector<std::string>{"status 0 1"}));
    EXPECT_EQ(RecordedCall(), QM::CallActive);
    Telephony().PushInput({0x08, 0x00});  // on hook
    ASSERT_TRUE(WaitUntil([&] { return m_client.Count() >= 1; }));
    EXPECT_EQ(m_client.Take(), (std::vector<std::string>{"action 1"}));
    EXPECT_EQ(RecordedCall(), QM::CallIdle);
}

// Both ways of being told failing: the reader rescans by itself.
TEST_F(Plugged, RegistrationsFailingFallBackToTheRescan) {
    m_bus.FailAlways("CM_Register_Notification");
    m_bus.FailAlways("RegisterDeviceNotificationW");
    Build(Jabra, true);
    Unplug();
    ASSERT_TRUE(WaitUntil([&] { return !Present(); }));
    Replug();
    EXPECT_TRUE(WaitUntil([&] { return Present(); }));
    EXPECT_EQ(m_bus.NotificationRegistrations(), 0);
    m_bus.ClearFailures();
}

// The device comes and goes after the stack is gone: nothing is told, and
// nothing is left (the teardown's leak check).
TEST_F(Plugged, PlugEventsAfterTheStackIsGone) {
    Build(LogitechBitmask, true);
    DestroyQMHost(m_host);
    m_host = nullptr;
    Unplug();
    Replug();
    m_bus.AddDevice(LogitechTelephony(kLogitechSeparatePid));
    Sleep(50);
    EXPECT_TRUE(m_client.Take().empty());
    EXPECT_EQ(m_bus.NotificationRegistrations(), 0);
}

// Two host objects on one family each follow the device.
TEST_F(Plugged, TwoHostsOnOneFamilyBothFollow) {
    Build(LogitechBitmask, true);
    Recorder other;
    IQMHost* second = CreateQMHost(&other);
    ASSERT_TRUE(second->SelectStack(kStackIdLogitech));
    EXPECT_EQ(Telephony().OpenHandles(), 2);
    Unplug();
    ASSERT_TRUE(WaitUntil([&] { return Telephony().OpenHandles() == 0; }));
    Replug();
    ASSERT_TRUE(WaitUntil([&] { return Telephony().OpenHandles() == 2; }));
    EXPECT_TRUE(WaitUntil([&] {
        unsigned char b = 0;
        return second->Query(HostItemDevice, &b) && b == 1;
    }));
    EXPECT_TRUE(WaitUntil([&] { return Present(); }));
    DestroyQMHost(second);
}

}  // namespace
