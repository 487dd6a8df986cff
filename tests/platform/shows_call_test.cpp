// What each family's device shows through the shipped qmhost.dll on the
// platform's own HID stack, judged from the bits its layout gives the Ring,
// Off-Hook and Mute LEDs, not from byte lists: after every client step, a
// re-plug in an active call (the first on-hook after it is a hang-up) and
// the release, the device shows the commanded state: Ring only while
// ringing, Off-Hook only in an active call, Mute as the mute.
#include "platform/platform_fixture.h"

namespace {

using platform::Env;
using platform::LedBit;
using platform::RecordingClient;
using platform::Report;

struct Layout {
    const char* name;
    const char* stackId;
    std::vector<platform::DeviceConfig> others;
    platform::DeviceConfig telephony;
    LedBit ring, offHook, mute;
    Report onHook;  // the hook put down, where the family hangs up on it
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

struct Shown {
    int ring = -1, offHook = -1, mute = -1;
    bool operator==(const Shown& o) const { return ring == o.ring && offHook == o.offHook && mute == o.mute; }
};

std::string Text(const Shown& s) {
    char b[64];
    snprintf(b, sizeof(b), "ring %d off-hook %d mute %d", s.ring, s.offHook, s.mute);
    return b;
}

Shown Fold(const Layout& l, const std::vector<platform::Record>& records) {
    Shown s;
    for (const platform::Record& record : records) {
        if (record.kind != platform::kOutput) continue;
        platform::FoldLed(l.ring, record.bytes, s.ring);
        platform::FoldLed(l.offHook, record.bytes, s.offHook);
        platform::FoldLed(l.mute, record.bytes, s.mute);
    }
    return s;
}

std::vector<Layout> Layouts() {
    return {
        {"speak810", kStackIdJabra, {platform::Speak810Vendor()}, platform::Speak810Telephony(), {0x02, 0x04},
         {0x02, 0x01}, {0x02, 0x02}, {}},
        {"speak510", kStackIdJabra, {platform::Speak510Consumer(), platform::Speak510Vendor()},
         platform::Speak510Telephony(), {0x03, 0x08}, {0x03, 0x01}, {0x03, 0x04}, {}},
        {"logitech_separate", kStackIdLogitech, {platform::LogitechVendor(0x0867)},
         platform::LogitechTelephony(0x0867), {0x18, 0x01}, {0x17, 0x01}, {0x09, 0x01}, {0x08, 0x00}},
        {"logitech_bitmask", kStackIdLogitech, {platform::LogitechVendor(0x084C)},
         platform::LogitechTelephony(0x084C), {0x31, 0x04}, {0x31, 0x02}, {0x31, 0x01}, {}},
        {"standard_headset", kStackIdTelephony, {}, platform::StandardHeadset(), {0x02, 0x04}, {0x02, 0x02},
         {0x02, 0x01}, {0x01, 0x00}},
    };
}

class ShowsCall : public platform::HostWithDevices<::testing::TestWithParam<Layout>> {
protected:
    void SetUp() override {
        const Layout& l = GetParam();
        for (const platform::DeviceConfig& d : l.others) Add(d);
        if (l.stackId != kStackIdTelephony) Add(l.telephony);  // the headset is there throughout
        Env().control.Collect(Key());
        Env().control.Take(Key());
        host = Env().dll.CreateQMHost(&client);
        ASSERT_NE(host, nullptr);
        const unsigned char reports = 1;
        host->Control(HostItemDevice, &reports);
        ASSERT_TRUE(host->SelectStack(l.stackId));
    }
    const std::wstring& Key() const { return GetParam().telephony.instanceId; }

    void Control(int item, unsigned char value) { host->Control(item, &value); }
    void Call(unsigned char state) {
        call = state;
        Control(HostItemCallState, state);
    }
    Shown Commanded() {
        unsigned char muted = 0;
        host->Query(HostItemMute, &muted);
        Shown s;
        s.ring = call == HostCallRinging;
        s.offHook = call == HostCallActive;
        s.mute = muted == 1;
        return s;
    }
    // Waits until the device shows `expected`, from every report it was
    // written since `records` was emptied.
    bool Shows(const Shown& expected) {
        return platform::WaitFor(
            [&] {
                Env().control.Collect(Key());
                return Fold(GetParam(), Env().control.Peek(Key())) == expected;
            },
            platform::kWaitMs);
    }
    std::string Now() { return Text(Fold(GetParam(), Env().control.Peek(Key()))); }

    RecordingClient client;
    unsigned char call = HostCallIdle;
};

TEST_P(ShowsCall, EveryStepReplugAndRelease) {
    struct Step {
        const char* what;
        int item;
        unsigned char value;
    };
    const Step steps[] = {
        {"idle", HostItemCallState, HostCallIdle},       {"unmuted", HostItemMute, 0},
        {"ring", HostItemCallState, HostCallRinging},    {"mute while ringing", HostItemMute, 1},
        {"unmute while ringing", HostItemMute, 0},       {"answer", HostItemCallState, HostCallActive},
        {"mute in the call", HostItemMute, 1},           {"idle, muted", HostItemCallState, HostCallIdle},
        {"unmute while idle", HostItemMute, 0},          {"mute while idle", HostItemMute, 1},
        {"ring, muted", HostItemCallState, HostCallRinging}, {"unmute", HostItemMute, 0},
        {"answer", HostItemCallState, HostCallActive},
    };
    for (const Step& s : steps) {
        if (s.item == HostItemCallState) Call(s.value);
        else Control(s.item, s.value);
        EXPECT_TRUE(Shows(Commanded())) << s.what << ": " << Now() << ", not " << Text(Commanded());
    }

    // Re-plugged in the active call: shown the call afresh, no event.
    Env().control.Take(Key());
    std::string why;
    ASSERT_TRUE(platform::RemoveDevice(Key(), &why)) << why;
    ASSERT_TRUE(client.WaitFor(RecordingClient::DeviceGone, 1)) << client.Describe();
    ASSERT_TRUE(Env().devices.Add(GetParam().telephony, &why)) << why;
    ASSERT_TRUE(client.WaitFor(RecordingClient::DeviceBack, 1)) << client.Describe();
    EXPECT_TRUE(Shows(Commanded())) << "after the re-plug: " << Now();
    EXPECT_EQ(client.Count(RecordingClient::HangUp) + client.Count(RecordingClient::Answer), 0u) << client.Describe();
    if (!GetParam().onHook.empty()) {
        ASSERT_TRUE(Env().control.Inject(Key(), GetParam().onHook));
        EXPECT_TRUE(client.WaitFor(RecordingClient::HangUp, 1)) << "the first on-hook hangs up: " << client.Describe();
        Call(HostCallIdle);
        EXPECT_TRUE(Shows(Commanded())) << Now();
    }

    // Let go of: shown idle.
    Control(HostItemMute, 1);
    EXPECT_TRUE(Shows(Commanded())) << Now();
    Env().dll.DestroyQMHost(host);
    host = nullptr;
    EXPECT_TRUE(Shows(Shown{0, 0, 0})) << "after DestroyQMHost: " << Now();
}

INSTANTIATE_TEST_SUITE_P(Devices, ShowsCall, ::testing::ValuesIn(Layouts()),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

}  // namespace

QMHOST_PLATFORM_MAIN(platform::StandardHeadset())
