// Each family's typical call through the shipped qmhost.dll, on test devices
// of the platform's own HID stack (hidclass, hid.dll, SetupAPI): the bytes
// the device receives, and the callbacks the client gets.
#include "platform/platform_fixture.h"

namespace {

using platform::Env;
using platform::Output;
using platform::RecordingClient;
using platform::Report;

class Call : public platform::HostWithDevices<> {
protected:
    void Start(const char* stackId) {
        host = Env().dll.CreateQMHost(&client);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(host->SelectStack(stackId));
        ASSERT_TRUE(host->IsReady());
    }

    void Control(int item, unsigned char value) { host->Control(item, &value); }

    // The output reports the device has received since the last look, once
    // at least n have come.
    std::vector<platform::Record> Received(const std::wstring& key, size_t n) {
        EXPECT_TRUE(Env().control.WaitForRecords(key, n, platform::kWaitMs));
        return Env().control.Take(key);
    }

    void ExpectReceived(const std::wstring& key, const std::vector<Report>& reports) {
        std::vector<platform::Record> expected;
        for (const Report& r : reports) expected.push_back(Output(r));
        std::vector<platform::Record> got = Received(key, expected.size());
        EXPECT_EQ(got, expected) << "got " << platform::Describe(got) << ", expected " << platform::Describe(expected);
    }

    // A button: sent once, right after the command it answers.
    void Press(const std::wstring& key, const Report& report, RecordingClient::Kind kind, size_t count) {
        ASSERT_TRUE(Env().control.Inject(key, report));
        EXPECT_TRUE(client.WaitFor(kind, count)) << "events: " << client.Describe();
    }

    unsigned char QueryMute() {
        unsigned char value = 0xEE;
        EXPECT_TRUE(host->Query(HostItemMute, &value));
        return value;
    }

    // Every callback ran on one thread of the library, none on the client's.
    void ExpectCallbacksOnReaderThread() {
        std::vector<RecordingClient::Event> events = client.Events();
        ASSERT_FALSE(events.empty());
        for (const RecordingClient::Event& e : events) {
            EXPECT_NE(e.thread, GetCurrentThreadId());
            EXPECT_EQ(e.thread, events[0].thread);
        }
    }

    void ExpectEvents(const std::vector<RecordingClient::Kind>& kinds) {
        std::vector<RecordingClient::Kind> got;
        for (const RecordingClient::Event& e : client.Events()) got.push_back(e.kind);
        EXPECT_EQ(got, kinds) << "events: " << client.Describe();
    }

    RecordingClient client;
};

TEST_F(Call, JabraRingAnswerOnTheDeviceMuteBothWaysHangUp) {
    platform::DeviceConfig telephony = platform::JabraTelephony();
    Add(telephony);
    Add(platform::JabraVendor());
    const std::wstring& key = telephony.instanceId;
    Start(kStackIdJabra);

    Control(HostItemCallState, HostCallRinging);
    ExpectReceived(key, {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}});
    Press(key, {0x02, 0x01, 0x00}, RecordingClient::Answer, 1);

    Control(HostItemCallState, HostCallActive);
    ExpectReceived(key, {{0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x03, 0x00}, {0x02, 0x01, 0x00}});
    EXPECT_EQ(QueryMute(), 0);

    // Muted on the device: the client hears of it, the indicator follows.
    Press(key, {0x02, 0x07, 0x00}, RecordingClient::Muted, 1);
    ExpectReceived(key, {{0x02, 0x03, 0x00}});
    EXPECT_EQ(QueryMute(), 1);
    // Unmuted and muted by the client.
    Control(HostItemMute, 0);
    ExpectReceived(key, {{0x02, 0x01, 0x00}});
    EXPECT_EQ(QueryMute(), 0);
    Control(HostItemMute, 1);
    ExpectReceived(key, {{0x02, 0x03, 0x00}});
    // Unmuted on the device.
    Press(key, {0x02, 0x07, 0x00}, RecordingClient::Unmuted, 1);
    ExpectReceived(key, {{0x02, 0x01, 0x00}});
    EXPECT_EQ(QueryMute(), 0);

    Control(HostItemCallState, HostCallIdle);
    ExpectReceived(key, {{0x02, 0x00, 0x00}});  // every call LED off

    ExpectEvents({RecordingClient::Answer, RecordingClient::Muted, RecordingClient::Unmuted});
    ExpectCallbacksOnReaderThread();
    // A mute outside a call keeps the call lights off; the device let go of
    // shows nothing.
    Control(HostItemMute, 1);
    ExpectReceived(key, {{0x02, 0x02, 0x00}});
    Env().dll.DestroyQMHost(host);
    host = nullptr;
    ExpectReceived(key, {{0x02, 0x00, 0x00}});
    // Nothing reached the vendor collection.
    EXPECT_TRUE(Env().control.Take(platform::JabraVendor().instanceId).empty());
}

TEST_F(Call, JabraRejectedOnTheDevice) {
    platform::DeviceConfig telephony = platform::JabraTelephony();
    Add(telephony);
    Start(kStackIdJabra);
    Control(HostItemCallState, HostCallRinging);
    ExpectReceived(telephony.instanceId, {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}});
    Press(telephony.instanceId, {0x02, 0x10, 0x00}, RecordingClient::HangUp, 1);
    ExpectEvents({RecordingClient::HangUp});
}

TEST_F(Call, LogitechBitmaskRingAnswerOnTheDeviceMuteBothWaysHangUp) {
    platform::DeviceConfig telephony = platform::LogitechTelephony(0x084C);
    Add(telephony);
    Add(platform::LogitechVendor(0x084C));
    const std::wstring& key = telephony.instanceId;
    Start(kStackIdLogitech);
    ExpectReceived(key, {{0x31, 0x00}});  // the start's mute off

    Control(HostItemCallState, HostCallRinging);
    ExpectReceived(key, {{0x31, 0x04}});
    Press(key, {0x08, 0x03}, RecordingClient::Answer, 1);

    Control(HostItemCallState, HostCallActive);
    ExpectReceived(key, {{0x31, 0x02}});

    // The device's mute button: the client hears of it; its indicator waits
    // for the client's own command.
    Press(key, {0x08, 0x10}, RecordingClient::Muted, 1);
    EXPECT_EQ(QueryMute(), 1);
    Control(HostItemMute, 1);
    ExpectReceived(key, {{0x31, 0x03}});
    Control(HostItemMute, 0);
    ExpectReceived(key, {{0x31, 0x02}});
    Control(HostItemMute, 1);
    ExpectReceived(key, {{0x31, 0x03}});
    Press(key, {0x08, 0x10}, RecordingClient::Unmuted, 1);
    EXPECT_EQ(QueryMute(), 0);

    Control(HostItemCallState, HostCallIdle);
    ExpectReceived(key, {{0x31, 0x00}});

    ExpectEvents({RecordingClient::Answer, RecordingClient::Muted, RecordingClient::Unmuted});
    ExpectCallbacksOnReaderThread();
}

TEST_F(Call, LogitechBitmaskHungUpOnTheDeviceWhileRinging) {
    platform::DeviceConfig telephony = platform::LogitechTelephony(0x084C);
    Add(telephony);
    Start(kStackIdLogitech);
    ExpectReceived(telephony.instanceId, {{0x31, 0x00}});
    Control(HostItemCallState, HostCallRinging);
    ExpectReceived(telephony.instanceId, {{0x31, 0x04}});
    Press(telephony.instanceId, {0x08, 0x83}, RecordingClient::HangUp, 1);
    ExpectEvents({RecordingClient::HangUp});
}

TEST_F(Call, LogitechSeparateRingAnswerOnTheDeviceMuteBothWaysHangUpOnTheDevice) {
    platform::DeviceConfig telephony = platform::LogitechTelephony(0x0867);
    Add(telephony);
    Add(platform::LogitechVendor(0x0867));
    const std::wstring& key = telephony.instanceId;
    Start(kStackIdLogitech);
    ExpectReceived(key, {{0x09, 0x00}});

    Control(HostItemCallState, HostCallRinging);
    ExpectReceived(key, {{0x17, 0x00}, {0x20, 0x00}, {0x18, 0x01}});
    Press(key, {0x08, 0x01}, RecordingClient::Answer, 1);  // off hook

    Control(HostItemCallState, HostCallActive);
    ExpectReceived(key, {{0x17, 0x01}, {0x18, 0x00}});

    // Mute pressed and released with the hook held.
    Press(key, {0x08, 0x11}, RecordingClient::Muted, 1);
    ASSERT_TRUE(Env().control.Inject(key, {0x08, 0x01}));
    Control(HostItemMute, 1);
    ExpectReceived(key, {{0x09, 0x01}});
    Control(HostItemMute, 0);
    ExpectReceived(key, {{0x09, 0x00}});
    EXPECT_EQ(QueryMute(), 0);
    Press(key, {0x08, 0x11}, RecordingClient::Muted, 2);
    ASSERT_TRUE(Env().control.Inject(key, {0x08, 0x01}));
    Control(HostItemMute, 1);
    ExpectReceived(key, {{0x09, 0x01}});
    EXPECT_EQ(QueryMute(), 1);

    // On hook: the device hangs up.
    Press(key, {0x08, 0x00}, RecordingClient::HangUp, 1);
    Control(HostItemCallState, HostCallIdle);
    ExpectReceived(key, {{0x17, 0x00}, {0x18, 0x00}});

    ExpectEvents({RecordingClient::Answer, RecordingClient::Muted, RecordingClient::Muted, RecordingClient::HangUp});
    ExpectCallbacksOnReaderThread();
}

// Revolabs writes no report: its mute is its capture endpoint's. Wine has no
// capture endpoint, so the client's mute changes the stack's state alone
// here; on Windows the "Revolabs" endpoint would be muted and unmuted too.
TEST_F(Call, RevolabsRingAnswerOnTheDeviceMuteBothWaysHangUpOnTheDevice) {
    platform::DeviceConfig telephony = platform::RevolabsTelephony();
    platform::DeviceConfig vendor = platform::RevolabsVendor();
    Add(telephony);
    Add(vendor);
    Start(kStackIdRevolabs);
    EXPECT_EQ(QueryMute(), 0);

    Control(HostItemCallState, HostCallRinging);
    Press(telephony.instanceId, {0x02, 0x04}, RecordingClient::Answer, 1);
    Control(HostItemCallState, HostCallActive);

    // The device reports its mute on either collection.
    Press(telephony.instanceId, {0x02, 0x02}, RecordingClient::Muted, 1);
    EXPECT_EQ(QueryMute(), 1);
    Press(vendor.instanceId, {0x02, 0x00}, RecordingClient::Unmuted, 1);
    EXPECT_EQ(QueryMute(), 0);
    Control(HostItemMute, 1);
    EXPECT_EQ(QueryMute(), 1);
    Press(vendor.instanceId, {0x02, 0x00}, RecordingClient::Unmuted, 2);
    Control(HostItemMute, 1);
    EXPECT_EQ(QueryMute(), 1);
    Control(HostItemMute, 0);
    EXPECT_EQ(QueryMute(), 0);

    Press(telephony.instanceId, {0x02, 0x01}, RecordingClient::HangUp, 1);
    Control(HostItemCallState, HostCallIdle);

    ExpectEvents({RecordingClient::Answer, RecordingClient::Muted, RecordingClient::Unmuted, RecordingClient::Unmuted,
                  RecordingClient::HangUp});
    ExpectCallbacksOnReaderThread();
    Env().dll.DestroyQMHost(host);
    host = nullptr;
    EXPECT_TRUE(Env().control.Take(telephony.instanceId).empty());
    EXPECT_TRUE(Env().control.Take(vendor.instanceId).empty());
}

// The telephony stack takes any device that describes its controls with the
// Telephony page and its indicators with the LED page; here the real hid.dll
// parses the standard headset's descriptor, which the program keeps present.
TEST_F(Call, TelephonyHeadsetRingAnswerOnTheDeviceMuteBothWaysHangUpOnTheDevice) {
    const std::wstring key = platform::StandardHeadset().instanceId;
    Env().control.Take(key);
    Start(kStackIdTelephony);
    ExpectReceived(key, {{0x02, 0x00}});  // every indicator off

    Control(HostItemCallState, HostCallRinging);
    ExpectReceived(key, {{0x02, 0x04}});
    Press(key, {0x01, 0x01}, RecordingClient::Answer, 1);  // off hook
    ExpectReceived(key, {{0x02, 0x02}});
    Control(HostItemCallState, HostCallActive);
    ExpectReceived(key, {{0x02, 0x02}});

    // Phone Mute is a one-shot: pressed with the hook held, then let go.
    Press(key, {0x01, 0x03}, RecordingClient::Muted, 1);
    ExpectReceived(key, {{0x02, 0x03}});
    ASSERT_TRUE(Env().control.Inject(key, {0x01, 0x01}));
    Control(HostItemMute, 0);
    ExpectReceived(key, {{0x02, 0x02}});
    EXPECT_EQ(QueryMute(), 0);
    Control(HostItemMute, 1);
    ExpectReceived(key, {{0x02, 0x03}});
    Press(key, {0x01, 0x03}, RecordingClient::Unmuted, 1);
    ExpectReceived(key, {{0x02, 0x02}});
    ASSERT_TRUE(Env().control.Inject(key, {0x01, 0x01}));

    // On hook: the device hangs up.
    Press(key, {0x01, 0x00}, RecordingClient::HangUp, 1);
    ExpectReceived(key, {{0x02, 0x00}});
    Control(HostItemCallState, HostCallIdle);
    ExpectReceived(key, {{0x02, 0x00}});

    ExpectEvents({RecordingClient::Answer, RecordingClient::Muted, RecordingClient::Unmuted, RecordingClient::HangUp});
    ExpectCallbacksOnReaderThread();
}

}  // namespace

// The headset, which no stack takes, is there throughout: it shows that the
// driver runs before any test starts.
QMHOST_PLATFORM_MAIN(platform::StandardHeadset())
