// Whole calls through the host object, as the client drives it: the host's
// callback on the reader thread, re-entrant calls from inside it, several
// client threads at once, and stack switches that leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host.h"
#include "stacks/stack_fixture.h"

namespace {

using namespace stacktest;
using QM::StackProbe;

// Runs CreateQMHost hosts against simulated devices on a sim::Bus and checks both ends: what
// ClientCallback hears and which reports the device gets. Input pushed into the device comes back
// as callbacks, while SetCall and SetMute go through Control and end as device writes. Those
// writes happen on another thread, so a test waits on the stack or the device before it compares
// them. Each host is destroyed inside its test, ahead of the bus check in TearDown.
const unsigned short kJabra = 0x0B0E;

sim::DeviceConfig JabraTelephony() {
    return {.path = sim::HidPath(kJabra, 0x0412, 3), .vendorId = kJabra, .productId = 0x0412,
            .usagePage = 0x000B, .usage = 0x0005, .inputReportLength = 3, .outputReportLength = 3};
}

// What the client sees: one line per callback, and the thread it came on.
struct Call {
    bool isAction;
    int code;
    int value;
    bool operator==(const Call& o) const { return isAction == o.isAction && code == o.code && value == o.value; }
};
// gtest prints a mismatching vector of calls through this operator, so a failure reads as callback
// names instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << (c.isAction ? "OnCallAction(" : "OnStatusChanged(") << c.code << ", " << c.value << ")";
}
const Call kAnswer{true, HostActionAnswer, 0};
const Call kMuted{false, HostItemMute, 1};

class ClientCallback : public IQMHostCallback {
public:
    void OnCallAction(int action, int reserved) override { Add({true, action, reserved}); }
    // The call is recorded first, and Add has released the mutex by the time the host is
    // re-entered, so a callback nested in Control could record itself without deadlocking. A null
    // value is stored as -1, which no real byte can equal.
    void OnStatusChanged(int item, const unsigned char* value) override {
        Add({false, item, value ? *value : -1});
        if (reenter && host) {
            // What a client may do from inside a callback.
            unsigned char muted = 0xEE;
            queryResult = host->Query(HostItemMute, &muted);
            queriedValue = muted;
            readyResult = host->IsReady();
            host->Control(HostItemMute, value);
        }
    }
    // Returns a copy taken under the lock, so a test can compare it while callbacks still arrive.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // n counts calls since the client was made, not new ones: after one answer, the next event is
    // awaited with WaitFor(2).
    bool WaitFor(size_t n) {
        return WaitUntil([&] { return Calls().size() >= n; });
    }

    IQMHost* host = nullptr;
    bool reenter = false;
    bool queryResult = false;
    int queriedValue = -1;
    bool readyResult = false;
    // Atomic so that a test can read it without the mutex while the reader thread may still be
    // adding.
    std::atomic<int> count{0};

private:
    void Add(const Call& c) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(c);
        ++count;
    }
    std::mutex mutex;
    std::vector<Call> calls;
};

// Both casts are unchecked, so call this only while the Jabra stack is the selected one, and drop
// the reference before the host is destroyed or switched.
QM::CQMHostStackJabra& JabraOf(IQMHost* host) {
    return *static_cast<QM::CQMHostStackJabra*>(static_cast<QM::CQMHostHidImp*>(host)->StackForTesting());
}

// Control gets the address of the by-value parameter, which is gone once this returns.
void SetCall(IQMHost* host, unsigned char value) { host->Control(HostItemCallState, &value); }
void SetMute(IQMHost* host, unsigned char value) { host->Control(HostItemMute, &value); }

class HostCallTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks(); }
    sim::Bus m_bus;
};

TEST_F(HostCallTest, TypicalJabraCallByteForByte) {
    sim::Device& device = m_bus.AddDevice(JabraTelephony());
    ClientCallback client;
    IQMHost* host = CreateQMHost(&client);
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    QM::CQMHostStackJabra& stack = JabraOf(host);

    SetCall(host, HostCallRinging);
    ASSERT_TRUE(WaitCommandsDone(stack));
    Deliver(device, {0x02, 0x01, 0x00});  // answer
    ASSERT_TRUE(client.WaitFor(1));

    // Going active adds four reports to the two for ringing, hence the wait for 2 + 4 = 6.
    SetCall(host, HostCallActive);
    // The answer already recorded the active call; wait for the action itself.
    ASSERT_TRUE(device.WaitForWrites(6, kWaitMs));
    // 0xEE is neither mute state, so a Query that left the buffer alone would fail the comparison.
    unsigned char muted = 0xEE;
    EXPECT_TRUE(host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, 0);

    Deliver(device, {0x02, 0x07, 0x00});  // mute pressed
    ASSERT_TRUE(client.WaitFor(2));
    EXPECT_TRUE(host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, 1);
    ASSERT_TRUE(WaitCommandsDone(stack));  // the press's indicator, before a later mute replaces it
    // The client's own change brings no callback: the list checked at the end still holds just the
    // answer and the press.
    SetMute(host, 0);  // the client unmutes
    ASSERT_TRUE(WaitCommandsDone(stack));

    SetCall(host, HostCallIdle);
    ASSERT_TRUE(WaitCommandsDone(stack));
    // Destroying the host writes one last report, so this must come before the writes are
    // compared.
    DestroyQMHost(host);

    EXPECT_EQ(client.Calls(), (std::vector<Call>{kAnswer, kMuted}));
    // Mute shows as 0x02 in the second byte: 0x01 is an active call with mute off, 0x03 the same
    // call muted.
    EXPECT_EQ(Hexes(device.Writes()), Hexes({{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00},  // ringing
                                         {0x02, 0x05, 0x00}, {0x02, 0x01, 0x00},  // active
                                         {0x02, 0x03, 0x00}, {0x02, 0x01, 0x00},  // mute cycled, left off
                                         {0x02, 0x03, 0x00},                      // mute press shown
                                         {0x02, 0x01, 0x00},                      // client unmute
                                         {0x02, 0x00, 0x00},                      // idle
                                         {0x02, 0x00, 0x00}}));                   // let go of
}

TEST_F(HostCallTest, CallbackMayReenterControlQueryAndIsReady) {
    sim::Device& device = m_bus.AddDevice(JabraTelephony());
    ClientCallback client;
    IQMHost* host = CreateQMHost(&client);
    // Both fields are plain, so they are set before a stack runs that could call back and read
    // them.
    client.host = host;
    client.reenter = true;
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    QM::CQMHostStackJabra& stack = JabraOf(host);
    SetCall(host, HostCallActive);
    ASSERT_TRUE(device.WaitForWrites(4, kWaitMs));
    ASSERT_TRUE(WaitCommandsDone(stack));
    // Drops the reports for going active, so the comparison below sees only what the mute press
    // caused.
    device.ClearWrites();

    Deliver(device, {0x02, 0x07, 0x00});
    ASSERT_TRUE(client.WaitFor(1));
    EXPECT_TRUE(client.queryResult);
    EXPECT_EQ(client.queriedValue, 1);
    EXPECT_TRUE(client.readyResult);
    // The client's echo from the callback goes with the reader's own
    // indicator: one report.
    ASSERT_TRUE(WaitCommandsDone(stack));
    EXPECT_EQ(Hexes(device.Writes()), Hexes({{0x02, 0x03, 0x00}}));
    DestroyQMHost(host);
}

TEST_F(HostCallTest, NoCallbackAfterDestroy) {
    sim::Device& device = m_bus.AddDevice(JabraTelephony());
    ClientCallback client;
    IQMHost* host = CreateQMHost(&client);
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    QM::CQMHostStackJabra& stack = JabraOf(host);
    SetCall(host, HostCallActive);
    ASSERT_TRUE(WaitCommandsDone(stack));

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop) {
            device.PushInput({0x02, 0x07, 0x00});
            Sleep(1);
        }
    });
    // Three callbacks prove that the flood gets through; without that, the silence checked later
    // would mean nothing.
    ASSERT_TRUE(client.WaitFor(3));
    DestroyQMHost(host);
    // The flood keeps pushing about once a millisecond during the sleep, so a callback that
    // outlived the destroy would move the count.
    int after = client.count;
    Sleep(300);
    stop = true;
    flood.join();
    EXPECT_EQ(client.count, after);
}

TEST_F(HostCallTest, ClientThreadsAndAFloodingDeviceAtOnce) {
    sim::Device& device = m_bus.AddDevice(JabraTelephony());
    ClientCallback client;
    client.reenter = true;
    IQMHost* host = CreateQMHost(&client);
    client.host = host;
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread starts one state further on: at i = 0 the four ask for 0, 1, 2 and
                // 0, so they contend with different values.
                SetCall(host, static_cast<unsigned char>((i + t) % 3));
                SetMute(host, static_cast<unsigned char>(i & 1));
                unsigned char v;
                // The value is not checked, since another thread or a button press may have
                // changed the mute meanwhile.
                host->Query(HostItemMute, &v);
                EXPECT_TRUE(host->IsReady());
            }
        });
    }
    std::thread flood([&] {
        static const unsigned char kButtons[] = {0x01, 0x07, 0x10, 0x07};
        for (int i = 0; !stop; ++i) {
            device.PushInput({0x02, kButtons[i % 4], 0x00});
            if (i % 8 == 0) Sleep(1);
        }
    });
    // The clients finish while the device still floods, then the flood stops. The host is
    // destroyed only when no thread here can use it.
    for (std::thread& t : threads) t.join();
    stop = true;
    flood.join();
    DestroyQMHost(host);
    EXPECT_EQ(m_bus.LiveThreads(), 0);
}

TEST_F(HostCallTest, TwoHostsEachWithAJabraStack) {
    sim::Device& device = m_bus.AddDevice(JabraTelephony());
    ClientCallback first, second;
    IQMHost* a = CreateQMHost(&first);
    IQMHost* b = CreateQMHost(&second);
    ASSERT_TRUE(a->SelectStack(kStackIdJabra));
    ASSERT_TRUE(b->SelectStack(kStackIdJabra));
    EXPECT_EQ(device.OpenHandles(), 2);
    // This exit writes the first of the two reports expected below; the second is the mute set
    // through b.
    DestroyQMHost(a);
    // The other stack's binding and device outlive the first stack's exit
    // (which showed the device idle as it let go of it).
    SetMute(b, 1);
    ASSERT_TRUE(WaitCommandsDone(JabraOf(b)));
    EXPECT_EQ(Hexes(device.Writes()), Hexes({{0x02, 0x00, 0x00}, {0x02, 0x02, 0x00}}));
    EXPECT_GE(m_bus.LoadedHid(), 1);
    DestroyQMHost(b);
    EXPECT_EQ(m_bus.LoadedHid(), 0);
    EXPECT_EQ(m_bus.CallsAfterUnload(), 0);
}

TEST_F(HostCallTest, StackSwitchesLeaveNoHandleBehind) {
    m_bus.AddDevice(JabraTelephony());
    m_bus.AddDevice({.path = sim::HidPath(0x046D, 0x084C, 2), .vendorId = 0x046D, .productId = 0x084C,
                     .usagePage = 0x000B, .usage = 0x0005, .inputReportLength = 2, .outputReportLength = 2});
    const int baseline = m_bus.OpenHandles();
    // 1,000 switches in all, spread over hosts on their own threads so the
    // readers' passes overlap.
    const int kHosts = 10, kSwitchesPerHost = 100;
    std::vector<std::thread> threads;
    for (int h = 0; h < kHosts; ++h) {
        threads.emplace_back([&] {
            ClientCallback client;
            IQMHost* host = CreateQMHost(&client);
            const char* ids[] = {kStackIdJabra, kStackIdLogitech};
            // The ids alternate, so each pass replaces the other family's stack. EXPECT rather
            // than ASSERT matters here: ASSERT would return from the lambda and skip
            // DestroyQMHost.
            for (int i = 0; i < kSwitchesPerHost; ++i) EXPECT_TRUE(host->SelectStack(ids[i % 2]));
            DestroyQMHost(host);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(m_bus.OpenHandles(), baseline);
    EXPECT_EQ(m_bus.LoadedHid(), 0);
}

}  // namespace
