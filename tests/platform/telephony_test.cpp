// The telephony stack through the shipped qmhost.dll on a standard headset
// of the platform's own HID stack: its layout read by the platform's own
// parser (hid.dll), the typical call byte for byte as its descriptor
// dictates (input report 1: Hook Switch bit 0, Phone Mute bit 1, Drop bit 2;
// output report 2: Mute bit 0, Off-Hook bit 1, Ring bit 2).
#include "platform/platform_fixture.h"

namespace {

using platform::Env;
using platform::Output;
using platform::RecordingClient;
using platform::Report;

class TelephonyCall : public ::testing::Test {
protected:
    void SetUp() override {
        // What an earlier test's stack wrote is not this one's.
        Env().control.Collect(headset.instanceId);
        Env().control.Take(headset.instanceId);
        host = Env().dll.CreateQMHost(&client);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(host->SelectStack(kStackIdTelephony));
    }
    void TearDown() override {
        if (host) Env().dll.DestroyQMHost(host);
    }

    void Control(int item, unsigned char value) { host->Control(item, &value); }

    void ExpectReceived(const std::vector<Report>& reports) {
        std::vector<platform::Record> expected;
        for (const Report& r : reports) expected.push_back(Output(r));
        EXPECT_TRUE(Env().control.WaitForRecords(headset.instanceId, expected.size(), platform::kWaitMs));
        std::vector<platform::Record> got = Env().control.Take(headset.instanceId);
        EXPECT_EQ(got, expected) << "got " << platform::Describe(got) << ", expected " << platform::Describe(expected);
    }

    // The hook lifted: counts only as a change, so put down first, again
    // until the stack has recorded the ringing it answers.
    void LiftUntilAnswered() {
        bool seen = false;
        for (int attempt = 0; attempt < 10 && !seen; ++attempt) {
            ASSERT_TRUE(Env().control.Inject(headset.instanceId, {0x01, 0x00}));
            ASSERT_TRUE(Env().control.Inject(headset.instanceId, {0x01, 0x01}));
            seen = client.WaitFor(RecordingClient::Answer, 1, 1000);
        }
        EXPECT_TRUE(seen) << "events: " << client.Describe();
    }

    void Inject(const Report& report) { ASSERT_TRUE(Env().control.Inject(headset.instanceId, report)); }

    unsigned char QueryMute() {
        unsigned char value = 0xEE;
        EXPECT_TRUE(host->Query(HostItemMute, &value));
        return value;
    }

    platform::DeviceConfig headset = platform::StandardHeadset();
    RecordingClient client;
    IQMHost* host = nullptr;
};

TEST_F(TelephonyCall, RingAnswerOnTheDeviceMuteOnTheDeviceHangUpOnTheDevice) {
    ExpectReceived({{0x02, 0x00}});  // every indicator off once the stack runs
    EXPECT_EQ(QueryMute(), 0);

    Control(HostItemCallState, HostCallRinging);
    ExpectReceived({{0x02, 0x04}});
    LiftUntilAnswered();
    ExpectReceived({{0x02, 0x02}});  // off-hook at once, ring off

    Control(HostItemCallState, HostCallActive);
    ExpectReceived({{0x02, 0x02}});

    Inject({0x01, 0x03});  // Phone Mute pressed, the hook kept
    EXPECT_TRUE(client.WaitFor(RecordingClient::Muted, 1)) << "events: " << client.Describe();
    ExpectReceived({{0x02, 0x03}});
    Inject({0x01, 0x01});  // and let go: no event
    EXPECT_EQ(QueryMute(), 1);
    Control(HostItemMute, 0);
    ExpectReceived({{0x02, 0x02}});

    Inject({0x01, 0x00});  // the hook put down
    EXPECT_TRUE(client.WaitFor(RecordingClient::HangUp, 1)) << "events: " << client.Describe();
    ExpectReceived({{0x02, 0x00}});
    Control(HostItemCallState, HostCallIdle);
    ExpectReceived({{0x02, 0x00}});

    std::vector<RecordingClient::Kind> kinds;
    for (const RecordingClient::Event& e : client.Events()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<RecordingClient::Kind>{RecordingClient::Answer, RecordingClient::Muted,
                                                          RecordingClient::HangUp}))
        << client.Describe();
}

TEST_F(TelephonyCall, DropRejectsARingingCall) {
    ExpectReceived({{0x02, 0x00}});
    Control(HostItemCallState, HostCallRinging);
    ExpectReceived({{0x02, 0x04}});
    bool seen = false;
    for (int attempt = 0; attempt < 10 && !seen; ++attempt) {
        Inject({0x01, 0x04});
        Inject({0x01, 0x00});
        seen = client.WaitFor(RecordingClient::HangUp, 1, 1000);
    }
    EXPECT_TRUE(seen) << "events: " << client.Describe();
    ExpectReceived({{0x02, 0x00}});
}

}  // namespace

QMHOST_PLATFORM_MAIN(platform::StandardHeadset())
