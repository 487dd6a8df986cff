// A held call through the shipped qmhost.dll on the platform's own HID
// stack, for the Jabra and telephony stacks, judged from the bits each
// layout gives its Ring, Off-Hook, Mute and Hold LEDs: the hold shown by the
// maker's rule (Jabra: Off-Hook lit beside Hold; the Poly headset: Hold
// alone) in each mute state, resume bringing the call back with its mute,
// Flash asking for hold and resume and Redial for a redial only of a client
// that asked, a hold made while the device was away shown when it comes
// back, and on-hook in the held call a hang-up (not the echo of a hold).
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
    LedBit ring, offHook, mute, hold;
    bool keepsOffHook;
    unsigned char offered;
    // The device's input report with the hook as given and one bit more.
    unsigned char input, hookBit, flashBit, muteBit, redialBit;
    // The client's audio device, naming the one the stack is to take
    // among several (null: none).
    const wchar_t* audio = nullptr;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

struct Shown {
    int ring = -1, offHook = -1, mute = -1, hold = -1;
    bool operator==(const Shown& o) const {
        return ring == o.ring && offHook == o.offHook && mute == o.mute && hold == o.hold;
    }
};

std::string Text(const Shown& s) {
    char b[80];
    snprintf(b, sizeof(b), "ring %d off-hook %d mute %d hold %d", s.ring, s.offHook, s.mute, s.hold);
    return b;
}

Shown Fold(const Layout& l, const std::vector<platform::Record>& records) {
    Shown s;
    for (const platform::Record& record : records) {
        if (record.kind != platform::kOutput) continue;
        platform::FoldLed(l.ring, record.bytes, s.ring);
        platform::FoldLed(l.offHook, record.bytes, s.offHook);
        platform::FoldLed(l.mute, record.bytes, s.mute);
        platform::FoldLed(l.hold, record.bytes, s.hold);
    }
    return s;
}

std::vector<Layout> Layouts() {
    const unsigned char both = HostCanHold | HostCanRedial;
    return {
        {"speak810", kStackIdJabra, {platform::Speak810Vendor()}, platform::Speak810HoldTelephony(), {0x02, 0x04},
         {0x02, 0x01}, {0x02, 0x02}, {0x02, 0x08}, true, HostCanHold, 0x02, 0x01, 0x08, 0x07, 0},
        {"speak510", kStackIdJabra, {platform::Speak510Consumer(), platform::Speak510Vendor()},
         platform::Speak510Telephony(), {0x03, 0x08}, {0x03, 0x01}, {0x03, 0x04}, {0x03, 0x10}, true, both, 0x03,
         0x01, 0x20, 0x10, 0x40},
        // On the telephony stack beside the Poly headset, chosen by its name.
        {"speak510_telephony", kStackIdTelephony, {platform::Speak510Consumer(), platform::Speak510Vendor()},
         platform::Speak510Telephony(), {0x03, 0x08}, {0x03, 0x01}, {0x03, 0x04}, {0x03, 0x10}, true, both, 0x03,
         0x01, 0x20, 0x10, 0x40, L"Speakerphone (Jabra SPEAK 510 USB)"},
        {"holding_headset", kStackIdTelephony, {}, platform::HoldingHeadset(), {0x02, 0x04}, {0x02, 0x02},
         {0x02, 0x01}, {0x02, 0x08}, false, both, 0x01, 0x01, 0x04, 0x02, 0x08},
    };
}

class HeldCall : public platform::HostWithDevices<::testing::TestWithParam<Layout>> {
protected:
    void SetUp() override {
        const Layout& l = GetParam();
        for (const platform::DeviceConfig& d : l.others) Add(d);
        if (l.telephony.instanceId != platform::HoldingHeadset().instanceId) Add(l.telephony);  // the headset is there throughout
        Env().control.Collect(Key());
        Env().control.Take(Key());
        host = Env().dll.CreateQMHost(&client);
        ASSERT_NE(host, nullptr);
        const unsigned char reports = 1;
        host->Control(HostItemDevice, &reports);
        if (l.audio) host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(l.audio));
        ASSERT_TRUE(host->SelectStack(l.stackId));
    }
    const std::wstring& Key() const { return GetParam().telephony.instanceId; }

    void Control(int item, unsigned char value) { host->Control(item, &value); }
    Shown Expected(unsigned char call, bool muted) const {
        Shown s;
        s.ring = call == HostCallRinging;
        s.offHook = call == HostCallActive || (call == HostCallHeld && GetParam().keepsOffHook);
        s.mute = muted;
        s.hold = call == HostCallHeld;
        return s;
    }
    bool Shows(const Shown& expected) {
        return platform::WaitFor(
            [&] {
                Env().control.Collect(Key());
                Shown s = Fold(GetParam(), Env().control.Peek(Key()));
                if (s.hold == -1) s.hold = 0;  // a light starts dark
                return s == expected;
            },
            platform::kWaitMs);
    }
    std::string Now() { return Text(Fold(GetParam(), Env().control.Peek(Key()))); }

    // The user presses a momentary control (0: the hook alone) with the hook
    // as given. Its release is the next report: one sent now could be read
    // after the client's next command and be judged against it.
    void Press(unsigned char bit, bool hookOff) {
        const Layout& l = GetParam();
        Report down(Report{l.input, static_cast<unsigned char>((hookOff ? l.hookBit : 0) | bit)});
        if (l.input != 0x01) down.push_back(0);
        ASSERT_TRUE(Env().control.Inject(Key(), down));
    }
    // A mute press, whose callback shows that every report before it was
    // judged.
    void MarkJudged(bool hookOff, size_t mutes) {
        Press(GetParam().muteBit, hookOff);
        ASSERT_TRUE(platform::WaitFor([&] {
            return client.Count(RecordingClient::Muted) + client.Count(RecordingClient::Unmuted) >= mutes;
        }, platform::kWaitMs)) << client.Describe();
    }

    RecordingClient client;
};

TEST_P(HeldCall, ShownAskedForAndEnded) {
    const Layout& l = GetParam();
    unsigned char offered = 0xAA;
    ASSERT_TRUE(host->Query(HostItemCallActions, &offered));
    EXPECT_EQ(offered, l.offered);

    // Without the client's request: no hold, resume or redial, whatever is
    // pressed.
    Control(HostItemCallState, HostCallActive);
    ASSERT_TRUE(Shows(Expected(HostCallActive, false))) << Now();
    Press(0, true);  // the hook follows the Off-Hook light
    Press(l.flashBit, true);
    MarkJudged(true, 1);  // muted
    Control(HostItemCallState, HostCallIdle);
    Press(0, false);
    if (l.redialBit) Press(l.redialBit, false);
    // Nothing the device sends while idle makes a callback: the answer of
    // the next ring shows that those reports were judged (while idle, or at
    // worst ringing, which asks for no redial either).
    Control(HostItemCallState, HostCallRinging);
    Press(0, true);
    ASSERT_TRUE(client.WaitFor(RecordingClient::Answer, 1)) << client.Describe();
    Control(HostItemCallState, HostCallActive);
    MarkJudged(true, 2);
    EXPECT_EQ(client.Count(RecordingClient::Hold) + client.Count(RecordingClient::Redial) +
                  client.Count(RecordingClient::Other), 0u) << client.Describe();

    Control(HostItemCallActions, 1);
    for (bool muted : {false, true}) {
        SCOPED_TRACE(muted ? "muted" : "live");
        Control(HostItemMute, muted);
        Control(HostItemCallState, HostCallHeld);
        EXPECT_TRUE(Shows(Expected(HostCallHeld, muted))) << Now();
        // A hook that follows Off-Hook goes down with it: no hang-up. (Each
        // press below is let go of by the report before the next.)
        Press(0, l.keepsOffHook);
        Press(l.flashBit, l.keepsOffHook);
        ASSERT_TRUE(client.WaitFor(RecordingClient::Resume, muted ? 2 : 1)) << client.Describe();
        Control(HostItemCallState, HostCallActive);
        EXPECT_TRUE(Shows(Expected(HostCallActive, muted))) << Now();
        unsigned char queried = 0xAA;
        EXPECT_TRUE(host->Query(HostItemMute, &queried));
        EXPECT_EQ(queried, muted ? 1 : 0) << "the mute is kept across the hold";
        Press(0, true);
        Press(l.flashBit, true);
        ASSERT_TRUE(client.WaitFor(RecordingClient::Hold, muted ? 2 : 1)) << client.Describe();
    }

    // Held while the device is away: shown held when it comes back.
    Env().control.Take(Key());
    std::string why;
    ASSERT_TRUE(platform::RemoveDevice(Key(), &why)) << why;
    ASSERT_TRUE(client.WaitFor(RecordingClient::DeviceGone, 1)) << client.Describe();
    Control(HostItemCallState, HostCallHeld);
    ASSERT_TRUE(Env().devices.Add(l.telephony, &why)) << why;
    ASSERT_TRUE(client.WaitFor(RecordingClient::DeviceBack, 1)) << client.Describe();
    EXPECT_TRUE(Shows(Expected(HostCallHeld, true))) << "after the re-plug: " << Now();

    // On-hook ends the held call; the echo of a dark Off-Hook does not.
    if (!l.keepsOffHook) {
        Press(0, false);
        Press(0, true);
        MarkJudged(true, 3);
        EXPECT_EQ(client.Count(RecordingClient::HangUp), 0u) << client.Describe();
    }
    Press(0, false);
    ASSERT_TRUE(client.WaitFor(RecordingClient::HangUp, 1)) << client.Describe();
    unsigned char muted = 0xAA;
    ASSERT_TRUE(host->Query(HostItemMute, &muted));
    EXPECT_TRUE(Shows(Expected(HostCallIdle, muted == 1))) << "the call it ended: " << Now();

    if (l.redialBit) {
        Control(HostItemCallState, HostCallIdle);
        Press(l.redialBit, false);
        EXPECT_TRUE(client.WaitFor(RecordingClient::Redial, 1)) << client.Describe();
    }
    EXPECT_EQ(client.Count(RecordingClient::Answer), 1u) << client.Describe();
    EXPECT_EQ(client.Count(RecordingClient::Other), 0u) << client.Describe();
}

INSTANTIATE_TEST_SUITE_P(Devices, HeldCall, ::testing::ValuesIn(Layouts()),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

}  // namespace

QMHOST_PLATFORM_MAIN(platform::HoldingHeadset())
