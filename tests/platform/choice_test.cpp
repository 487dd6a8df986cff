// The device the client chose, through the shipped qmhost.dll on the
// platform's own HID stack: two Jabra devices and two standard telephony
// headsets, each with a container id on its HID child device. Wine lists no
// audio endpoint, so the client names its device by a friendly name that
// holds the product string (the container route is proven on the simulated
// bus); the container ids are read all the same, as on Windows. The chosen
// device is driven byte for byte, the other is left alone, and a new choice
// moves the stack at once.
#include "platform/platform_fixture.h"

namespace {

using platform::Env;
using platform::Output;
using platform::Report;

platform::DeviceConfig WithContainer(platform::DeviceConfig config, const wchar_t* container) {
    config.containerId = container;
    return config;
}

const wchar_t kFirstContainer[] = L"{5EC0A1E0-0000-4000-8000-000000000001}";
const wchar_t kSecondContainer[] = L"{5EC0A1E0-0000-4000-8000-000000000002}";

platform::DeviceConfig FirstJabra() { return WithContainer(platform::JabraTelephony(), kFirstContainer); }
platform::DeviceConfig SecondJabra() { return WithContainer(platform::SecondJabraTelephony(), kSecondContainer); }
platform::DeviceConfig FirstHeadset() { return WithContainer(platform::StandardHeadset(), kFirstContainer); }
platform::DeviceConfig SecondHeadset() { return WithContainer(platform::SecondHeadset(), kSecondContainer); }

struct ChoiceCase {
    const char* name;
    const char* stackId;
    platform::DeviceConfig (*first)();   // listed first: the rule without a choice passes it over
    platform::DeviceConfig (*second)();
    const wchar_t* firstName;  // friendly names holding each product string
    const wchar_t* secondName;
    std::vector<Report> started;  // written once the stack runs
    std::vector<Report> ringing;  // for a ringing call, and on an arrival in one
    std::vector<Report> released;  // the idle state, shown to a device let go of
};

const ChoiceCase kCases[] = {
    {"jabra", kStackIdJabra, FirstJabra, SecondJabra, L"Speakerphone (Jabra SPEAK 810)",
     L"Speakerphone (Jabra SPEAK 510)", {}, {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}}, {{0x02, 0x00, 0x00}}},
    {"telephony", kStackIdTelephony, FirstHeadset, SecondHeadset, L"Headset (Standard Telephony Headset)",
     L"Headset (Desk Phone 2)", {{0x02, 0x00}}, {{0x02, 0x04}}, {{0x02, 0x00}}},
};

class Choice : public ::testing::TestWithParam<ChoiceCase> {
protected:
    // What an earlier test's stack wrote to any of the four is not this one's.
    void SetUp() override {
        for (const platform::DeviceConfig& config : Env().configs) {
            Env().control.Collect(config.instanceId);
            Env().control.Take(config.instanceId);
        }
    }
    void TearDown() override {
        if (host) Env().dll.DestroyQMHost(host);
    }
    void Choose(const wchar_t* text) {
        host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(text));
    }
    bool ChosenInUse() {
        unsigned char b = 0xEE;
        return host->Query(HostItemAudioDevice, &b) && b == 1;
    }
    void ExpectReceived(const std::wstring& key, const std::vector<Report>& reports) {
        std::vector<platform::Record> expected;
        for (const Report& r : reports) expected.push_back(Output(r));
        EXPECT_TRUE(Env().control.WaitForRecords(key, expected.size(), platform::kWaitMs));
        Sleep(100);  // nothing more follows
        Env().control.Collect(key);
        std::vector<platform::Record> got = Env().control.Take(key);
        EXPECT_EQ(got, expected) << "got " << platform::Describe(got) << ", expected " << platform::Describe(expected);
    }
    void ExpectUntouched(const std::wstring& key) {
        Env().control.Collect(key);
        std::vector<platform::Record> got = Env().control.Take(key);
        EXPECT_TRUE(got.empty()) << platform::Describe(got);
    }
    platform::RecordingClient client;
    IQMHost* host = nullptr;
};

TEST_P(Choice, TheChosenDeviceIsDrivenTheOtherLeftAlone) {
    const ChoiceCase& c = GetParam();
    const std::wstring first = c.first().instanceId, second = c.second().instanceId;
    ASSERT_EQ(platform::ContainerIdOf(first), kFirstContainer) << "the container id reads back";
    ASSERT_EQ(platform::ContainerIdOf(second), kSecondContainer);

    host = Env().dll.CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    Choose(c.firstName);
    ASSERT_TRUE(host->SelectStack(c.stackId));
    EXPECT_TRUE(ChosenInUse());
    if (!c.started.empty()) ExpectReceived(first, c.started);
    unsigned char call = HostCallRinging;
    host->Control(HostItemCallState, &call);
    ExpectReceived(first, c.ringing);
    ExpectUntouched(second);

    // Another choice in the ringing call: the stack moves at once, the
    // device it lets go of is shown idle, and the new device shows the call
    // as on an arrival.
    Choose(c.secondName);
    ExpectReceived(second, c.ringing);
    EXPECT_TRUE(platform::WaitFor([&] { return ChosenInUse(); }, platform::kWaitMs));
    ExpectReceived(first, c.released);
}

TEST_P(Choice, WithoutAChoiceTheLastListedIsTaken) {
    const ChoiceCase& c = GetParam();
    host = Env().dll.CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->SelectStack(c.stackId));
    EXPECT_FALSE(ChosenInUse());
    // The start's reports are written before the call comes: a command
    // replaces those of its kind not yet written.
    if (!c.started.empty()) ExpectReceived(c.second().instanceId, c.started);
    unsigned char call = HostCallRinging;
    host->Control(HostItemCallState, &call);
    ExpectReceived(c.second().instanceId, c.ringing);
    ExpectUntouched(c.first().instanceId);
}

INSTANTIATE_TEST_SUITE_P(Families, Choice, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

}  // namespace

QMHOST_PLATFORM_MAIN(FirstJabra(), SecondJabra(), FirstHeadset(), SecondHeadset())
