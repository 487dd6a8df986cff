// The family stacks through the shipped qmhost.dll on devices of the
// platform's own HID stack whose descriptors say where their reports are:
// the Jabra SPEAK 510 from its own descriptor (report 03) beside a SPEAK
// 810-like device that declares the family's report 02, byte for byte; and
// firmware with a pace of its own (driver/control.h's rules): a device that
// answers by itself a set time after its ring indicator, and one whose hook
// follows its Off-Hook indicator at once.
#include "platform/platform_fixture.h"

namespace {

using platform::Control;
using platform::Env;
using platform::Output;
using platform::RecordingClient;
using platform::Report;

class Layouts : public platform::HostWithDevices<> {
protected:
    void Add(const platform::DeviceConfig& config) {
        HostWithDevices::Add(config);
        if (HasFatalFailure()) return;
        // What an earlier program left for this key is not this test's.
        Env().control.Collect(config.instanceId);
        Env().control.Take(config.instanceId);
    }

    void Start(const char* stackId) {
        host = Env().dll.CreateQMHost(&client);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(host->SelectStack(stackId));
    }

    void Control(int item, unsigned char value) { host->Control(item, &value); }

    void ExpectReceived(const std::wstring& key, const std::vector<Report>& reports) {
        std::vector<platform::Record> expected;
        for (const Report& r : reports) expected.push_back(Output(r));
        EXPECT_TRUE(Env().control.WaitForRecords(key, expected.size(), platform::kWaitMs));
        std::vector<platform::Record> got = Env().control.Take(key);
        EXPECT_EQ(got, expected) << "got " << platform::Describe(got) << ", expected " << platform::Describe(expected);
    }

    // A button, sent once.
    void Press(const std::wstring& key, const Report& report, RecordingClient::Kind kind, size_t count) {
        ASSERT_TRUE(Env().control.Inject(key, report));
        EXPECT_TRUE(client.WaitFor(kind, count)) << "events: " << client.Describe();
    }

    void ExpectEvents(const std::vector<RecordingClient::Kind>& kinds) {
        std::vector<RecordingClient::Kind> got;
        for (const RecordingClient::Event& e : client.Events()) got.push_back(e.kind);
        EXPECT_EQ(got, kinds) << "events: " << client.Describe();
    }

    unsigned char QueryMute() {
        unsigned char value = 0xEE;
        EXPECT_TRUE(host->Query(HostItemMute, &value));
        return value;
    }

    RecordingClient client;
};

// One Jabra device's call: what the device receives and what it sends.
struct JabraCall {
    const char* name;
    std::vector<platform::DeviceConfig> others;  // its other collections
    platform::DeviceConfig telephony;
    std::vector<Report> ringing, active, mutedByDevice, unmutedByClient, idle;
    Report answer, mutePress, muteRelease;
};

void PrintTo(const JabraCall& c, std::ostream* os) { *os << c.name; }

JabraCall Speak810Call() {
    return {"speak810_report_02",
            {platform::Speak810Vendor()},
            platform::Speak810Telephony(),
            {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}},
            {{0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x03, 0x00}, {0x02, 0x01, 0x00}},
            {{0x02, 0x03, 0x00}},
            {{0x02, 0x01, 0x00}},
            {{0x02, 0x00, 0x00}},
            {0x02, 0x01, 0x00},
            {0x02, 0x07, 0x00},
            {0x02, 0x00, 0x00}};
}

// The reports the real device sent: Hook Switch with a line usage (03 03),
// Phone Mute pressed (03 13) and released.
JabraCall Speak510Call() {
    return {"speak510_report_03",
            {platform::Speak510Consumer(), platform::Speak510Vendor()},
            platform::Speak510Telephony(),
            {{0x03, 0x08, 0x00}},  // the state once: its layout is not the family's
            {{0x03, 0x01, 0x00}},
            {{0x03, 0x05, 0x00}},
            {{0x03, 0x01, 0x00}},
            {{0x03, 0x00, 0x00}},
            {0x03, 0x03, 0x00},
            {0x03, 0x13, 0x00},
            {0x03, 0x03, 0x00}};
}

class JabraLayouts : public Layouts, public ::testing::WithParamInterface<JabraCall> {};

TEST_P(JabraLayouts, RingAnswerMuteOnTheDeviceIdle) {
    const JabraCall& c = GetParam();
    for (const platform::DeviceConfig& other : c.others) Add(other);
    Add(c.telephony);
    const std::wstring& key = c.telephony.instanceId;
    Start(kStackIdJabra);

    Control(HostItemCallState, HostCallRinging);
    ExpectReceived(key, c.ringing);
    Press(key, c.answer, RecordingClient::Answer, 1);
    Control(HostItemCallState, HostCallActive);
    ExpectReceived(key, c.active);

    Press(key, c.mutePress, RecordingClient::Muted, 1);
    ExpectReceived(key, c.mutedByDevice);
    ASSERT_TRUE(Env().control.Inject(key, c.muteRelease));
    EXPECT_EQ(QueryMute(), 1);
    Control(HostItemMute, 0);
    ExpectReceived(key, c.unmutedByClient);

    Control(HostItemCallState, HostCallIdle);
    ExpectReceived(key, c.idle);
    ExpectEvents({RecordingClient::Answer, RecordingClient::Muted});
    for (const platform::DeviceConfig& other : c.others) {
        Env().control.Collect(other.instanceId);
        EXPECT_TRUE(Env().control.Take(other.instanceId).empty()) << "written to another collection";
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, JabraLayouts, ::testing::Values(Speak810Call(), Speak510Call()),
                         [](const ::testing::TestParamInfo<JabraCall>& info) { return info.param.name; });

// ---- firmware with a pace of its own ----

struct Firmware {
    const char* name;
    const char* stackId;
    std::vector<platform::DeviceConfig> devices;  // the telephony collection last
    std::vector<Control::Rule> rules;
    std::vector<Report> ringing, active, idle, startWrites;
    // The device's mute button in the active call (its hook kept), and what
    // the stack shows for it; a second press after the call where the
    // family takes one there (Logitech), else none.
    Report mutePress;
    std::vector<Report> mutedShown;
    Report idlePress;
    // The idle after the mute press, where it shows the mute (none: idle).
    std::vector<Report> idleMuted;
};

void PrintTo(const Firmware& c, std::ostream* os) { *os << c.name; }

Control::Rule Rule(unsigned char reportId, unsigned char mask, unsigned char value, DWORD delayMs, Report reply) {
    return {reportId, 1, mask, value, delayMs, std::move(reply)};
}

Firmware Speak810(const char* name, std::vector<Control::Rule> rules) {
    return {name, kStackIdJabra, {platform::Speak810Vendor(), platform::Speak810Telephony()}, std::move(rules),
            {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}},
            {{0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x03, 0x00}, {0x02, 0x01, 0x00}},
            {{0x02, 0x00, 0x00}}, {}, {0x02, 0x07, 0x00}, {{0x02, 0x03, 0x00}}, {},
            {{0x02, 0x00, 0x00}, {0x02, 0x02, 0x00}}};
}

Firmware Speak510(const char* name, std::vector<Control::Rule> rules) {
    return {name, kStackIdJabra,
            {platform::Speak510Consumer(), platform::Speak510Vendor(), platform::Speak510Telephony()},
            std::move(rules),
            {{0x03, 0x08, 0x00}}, {{0x03, 0x01, 0x00}}, {{0x03, 0x00, 0x00}}, {}, {0x03, 0x11, 0x00},
            {{0x03, 0x05, 0x00}}, {}, {{0x03, 0x04, 0x00}}};
}

Firmware LogitechSeparate(const char* name, std::vector<Control::Rule> rules) {
    return {name, kStackIdLogitech, {platform::LogitechVendor(0x0867), platform::LogitechTelephony(0x0867)},
            std::move(rules),
            {{0x17, 0x00}, {0x20, 0x00}, {0x18, 0x01}},
            {{0x17, 0x01}, {0x18, 0x00}},
            {{0x17, 0x00}, {0x18, 0x00}}, {{0x09, 0x00}}, {0x08, 0x11}, {}, {0x08, 0x10}, {}};
}

class FirmwareTest : public Layouts, public ::testing::WithParamInterface<Firmware> {
protected:
    const std::wstring& Prepare(const Firmware& c) {
        for (const platform::DeviceConfig& d : c.devices) Add(d);
        const std::wstring& key = c.devices.back().instanceId;
        EXPECT_TRUE(Env().control.SetFirmware(key, c.rules));
        Start(c.stackId);
        ExpectReceived(key, c.startWrites);
        return key;
    }
    void TearDown() override {
        const Firmware& c = GetParam();
        Env().control.SetFirmware(c.devices.back().instanceId, {});
        Layouts::TearDown();
    }
};

// Answers by itself a set time after its ring indicator (0: while the
// ringing reports are still being written): the client hears of it.
class AutoAnswer : public FirmwareTest {};

TEST_P(AutoAnswer, ClientHearsTheAnswer) {
    const Firmware& c = GetParam();
    const std::wstring& key = Prepare(c);
    Control(HostItemCallState, HostCallRinging);
    EXPECT_TRUE(client.WaitFor(RecordingClient::Answer, 1)) << "events: " << client.Describe();
    ExpectReceived(key, c.ringing);
    Control(HostItemCallState, HostCallActive);
    ExpectReceived(key, c.active);
    Control(HostItemCallState, HostCallIdle);
    ExpectReceived(key, c.idle);
    ExpectEvents({RecordingClient::Answer});
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AutoAnswer,
    ::testing::Values(Speak810("speak810_at_once", {Rule(0x02, 0x04, 0x04, 0, {0x02, 0x01, 0x00})}),
                      Speak810("speak810_after_50ms", {Rule(0x02, 0x04, 0x04, 50, {0x02, 0x01, 0x00})}),
                      Speak810("speak810_after_200ms", {Rule(0x02, 0x04, 0x04, 200, {0x02, 0x01, 0x00})}),
                      Speak510("speak510_at_once", {Rule(0x03, 0x08, 0x08, 0, {0x03, 0x01, 0x00})}),
                      Speak510("speak510_after_200ms", {Rule(0x03, 0x08, 0x08, 200, {0x03, 0x01, 0x00})}),
                      LogitechSeparate("logitech_separate_at_once", {Rule(0x18, 0x01, 0x01, 0, {0x08, 0x01})}),
                      LogitechSeparate("logitech_separate_after_200ms",
                                       {Rule(0x18, 0x01, 0x01, 200, {0x08, 0x01})})),
    [](const ::testing::TestParamInfo<Firmware>& info) { return info.param.name; });

// Its hook follows the Off-Hook indicator the host writes, at once: the
// echo of a call the client answered and ended itself is no event. Reports
// come in order, so a mute press after each echo shows that the echo has
// been judged: against the state the client commanded (an echo judged
// after the client's next command is judged against that one, as any
// report is).
class HookEcho : public FirmwareTest {};

TEST_P(HookEcho, EchoIsNoEvent) {
    const Firmware& c = GetParam();
    const std::wstring& key = Prepare(c);
    Control(HostItemCallState, HostCallRinging);
    ExpectReceived(key, c.ringing);
    Control(HostItemCallState, HostCallActive);
    ExpectReceived(key, c.active);
    Press(key, c.mutePress, RecordingClient::Muted, 1);
    ExpectReceived(key, c.mutedShown);
    Control(HostItemCallState, HostCallIdle);
    ExpectReceived(key, c.idleMuted.empty() ? c.idle : c.idleMuted);
    if (c.idlePress.empty()) {
        ExpectEvents({RecordingClient::Muted});
    } else {
        Press(key, c.idlePress, RecordingClient::Unmuted, 1);
        ExpectEvents({RecordingClient::Muted, RecordingClient::Unmuted});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, HookEcho,
    ::testing::Values(Speak810("speak810", {Rule(0x02, 0x01, 0x01, 0, {0x02, 0x01, 0x00})}),
                      Speak510("speak510", {Rule(0x03, 0x01, 0x01, 0, {0x03, 0x01, 0x00}),
                                            Rule(0x03, 0x01, 0x00, 0, {0x03, 0x00, 0x00})}),
                      LogitechSeparate("logitech_separate", {Rule(0x17, 0x01, 0x01, 0, {0x08, 0x01}),
                                                             Rule(0x17, 0x01, 0x00, 0, {0x08, 0x00})})),
    [](const ::testing::TestParamInfo<Firmware>& info) { return info.param.name; });

}  // namespace

// The headset, which no stack here takes, is there throughout: it shows that
// the driver runs before any test starts.
QMHOST_PLATFORM_MAIN(platform::StandardHeadset())
