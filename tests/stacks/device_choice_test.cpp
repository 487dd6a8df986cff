// The device the client chose (HostItemAudioDevice): with two or three
// devices of a family on the simulated bus and endpoints in the fake Core
// Audio, each stack takes the interface in the endpoint's container, else the
// one whose product string is in the endpoint's name, else the last; it keeps
// to that device across hot-plug, takes the choice before and after
// SelectStack, and moves to another device at once, brought to the call
// state and mute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/fake_core_audio.h"
#include "sim/telephony_shapes.h"
#include "stacks/proof_support.h"

namespace {

using namespace proof;
using stacktest::Hexes;
using stacktest::kWaitMs;
using stacktest::WaitUntil;

enum Kind { Jabra, Logitech, Revolabs, Telephony };
const char* const kKindNames[] = {"Jabra", "Logitech", "Revolabs", "Telephony"};

const char* StackIdOf(Kind k) {
    switch (k) {
    case Jabra: return kStackIdJabra;
    case Logitech: return kStackIdLogitech;
    case Revolabs: return kStackIdRevolabs;
    case Telephony: return kStackIdTelephony;
    }
    return "";
}

const char* const kContainers[] = {
    "{11111111-0000-4000-8000-000000000001}", "{22222222-0000-4000-8000-000000000002}",
    "{33333333-0000-4000-8000-000000000003}", "{44444444-0000-4000-8000-000000000004}",
};

// One physical device of a family: its telephony interface and, for the
// families that have one, its vendor interface, both in one container.
struct Unit {
    sim::Device* telephony = nullptr;
    sim::Device* vendor = nullptr;
};

Unit AddUnit(sim::Bus& bus, Kind kind, int n, const char* container, const wchar_t* product) {
    Unit u;
    sim::DeviceConfig t, v;
    switch (kind) {
    case Jabra:
        t = JabraTelephony();
        v = JabraVendor();
        t.path = sim::HidPath(kJabraVid, 0x0412, 3, n);
        v.path = sim::HidPath(kJabraVid, 0x0412, 5, n);
        break;
    case Logitech:
        t = LogitechTelephony(kLogitechSeparatePid);
        t.path = sim::HidPath(kLogitechVid, kLogitechSeparatePid, 2, n);
        break;
    case Revolabs:
        t = RevolabsTelephony();
        v = RevolabsVendor();
        t.path = sim::HidPath(kRevolabsVid, 0x0101, 3, n);
        v.path = sim::HidPath(kRevolabsVid, 0x0101, 4, n);
        break;
    case Telephony:
        t = sim::UsageDevice(telephonytest::Interface(0x047F, 0xC056, 3, n), telephonytest::StandardHeadset());
        break;
    }
    t.product = product;
    t.containerId = container;
    u.telephony = &bus.AddDevice(t);
    if (!v.path.empty()) {
        v.containerId = container;
        u.vendor = &bus.AddDevice(v);
    }
    return u;
}

class Silent : public IQMHostCallback {
public:
    void OnCallAction(int, int) override {}
    void OnStatusChanged(int, const unsigned char*) override {}
};

void Choose(IQMHost* host, const std::wstring& text) {
    host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(text.c_str()));
}

bool Answer(IQMHost* host, int item) {
    unsigned char b = 0xEE;
    return host->Query(item, &b) && b == 1;
}

class ChoiceTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_host) DestroyQMHost(m_host);
        EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
        EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
    }
    void Create() {
        m_host = CreateQMHost(&m_client);
        ASSERT_NE(m_host, nullptr);
    }
    // Which unit's telephony interface is open; -1 none, -2 several.
    int Taken() const {
        int taken = -1;
        for (size_t i = 0; i < m_units.size(); ++i) {
            if (m_units[i].telephony->OpenHandles() == 0) continue;
            taken = taken == -1 ? static_cast<int>(i) : -2;
        }
        return taken;
    }
    // The vendor interfaces open belong to the unit taken only.
    bool VendorsFollow(int taken) const {
        for (size_t i = 0; i < m_units.size(); ++i) {
            if (!m_units[i].vendor) continue;
            const int expected = static_cast<int>(i) == taken ? 1 : 0;
            if (m_units[i].vendor->OpenHandles() != expected) return false;
        }
        return true;
    }

    sim::FakeCoreAudio m_audio;  // under the bus, which passes COM through
    sim::Bus m_bus;
    Silent m_client;
    IQMHost* m_host = nullptr;
    std::vector<Unit> m_units;
};

// ---- which device is taken ----

struct Dev {
    const char* container;  // null: none readable
    const wchar_t* product;
};
struct Endpoint {
    const wchar_t* name;
    const wchar_t* id;
    const char* container;  // null: none
    EDataFlow flow;
};
struct PickCase {
    const char* name;
    std::vector<Dev> devices;
    std::vector<Endpoint> endpoints;
    const wchar_t* chosen;  // the client's text
    int expected;           // the unit taken
    bool byChoice;          // Query(HostItemAudioDevice)
};

const wchar_t kAlpha[] = L"Alpha Speak 710";
const wchar_t kBeta[] = L"Beta Talk 40";
const wchar_t kGamma[] = L"Gamma Dock";

const PickCase kPicks[] = {
    {"two_devices_by_container_id",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}},
     {{L"Speakerphone (Alpha Speak 710)", L"{0.0.1.00000000}.{a}", kContainers[0], eCapture},
      {L"Headset (Beta Talk 40)", L"{0.0.1.00000000}.{b}", kContainers[1], eCapture}},
     L"{0.0.1.00000000}.{a}", 0, true},
    {"three_devices_middle_by_container_id",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}, {kContainers[2], kGamma}},
     {{L"Headset (Beta Talk 40)", L"{0.0.1.00000000}.{b}", kContainers[1], eCapture}},
     L"{0.0.1.00000000}.{b}", 1, true},
    {"container_wins_over_product_string",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}},
     // The name holds the first device's product string; the container is the second's.
     {{L"Echo (Alpha Speak 710)", L"{0.0.1.00000000}.{x}", kContainers[1], eCapture}},
     L"{0.0.1.00000000}.{x}", 1, true},
    {"by_friendly_name_as_given",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}, {kContainers[2], kGamma}},
     {{L"Speakerphone (Alpha Speak 710)", L"{0.0.1.00000000}.{a}", kContainers[0], eCapture}},
     L"speakerphone (alpha speak 710)", 0, true},
    {"device_without_container_id_by_product_string",
     {{nullptr, kAlpha}, {kContainers[1], kBeta}},
     {{L"Speakerphone (Alpha Speak 710)", L"{0.0.1.00000000}.{a}", kContainers[3], eCapture}},
     L"{0.0.1.00000000}.{a}", 0, true},
    {"endpoint_without_container_id_by_product_string",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}, {kContainers[2], kGamma}},
     {{L"Headset (Beta Talk 40)", L"{0.0.1.00000000}.{b}", nullptr, eCapture}},
     L"{0.0.1.00000000}.{b}", 1, true},
    {"render_endpoint_of_the_container",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}},
     {{L"Microphone (Alpha Speak 710)", L"{0.0.1.00000000}.{a}", kContainers[0], eCapture},
      {L"Speakers (Alpha Speak 710)", L"{0.0.0.00000000}.{a}", kContainers[0], eRender}},
     L"{0.0.0.00000000}.{a}", 0, true},
    {"capture_endpoint_of_the_same_container",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}},
     {{L"Microphone (Alpha Speak 710)", L"{0.0.1.00000000}.{a}", kContainers[0], eCapture},
      {L"Speakers (Alpha Speak 710)", L"{0.0.0.00000000}.{a}", kContainers[0], eRender}},
     L"{0.0.1.00000000}.{a}", 0, true},
    {"name_matching_two_product_strings_takes_the_longest",
     {{nullptr, L"Alpha Speak 710"}, {nullptr, L"Alpha Speak"}},
     {{L"Speakerphone (Alpha Speak 710)", L"{0.0.1.00000000}.{a}", nullptr, eCapture}},
     L"{0.0.1.00000000}.{a}", 0, true},
    {"text_that_is_no_endpoint_names_the_product",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}},
     {},
     L"Speakerphone (Alpha Speak 710)", 0, true},
    {"nothing_matches_the_rule_without_a_choice",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}},
     {{L"Speakers (Realtek High Definition Audio)", L"{0.0.0.00000000}.{r}", kContainers[3], eRender}},
     L"{0.0.0.00000000}.{r}", 1, false},
    {"empty_text_the_rule_without_a_choice",
     {{kContainers[0], kAlpha}, {kContainers[1], kBeta}},
     {{L"Speakerphone (Alpha Speak 710)", L"{0.0.1.00000000}.{a}", kContainers[0], eCapture}},
     L"", 1, false},
};

struct PickParam {
    Kind kind;
    const PickCase* pick;
};

class PickTable : public ChoiceTest, public ::testing::WithParamInterface<PickParam> {};

TEST_P(PickTable, TakesTheChosenDeviceAndLeavesTheOthers) {
    const PickParam& p = GetParam();
    int n = 0;
    for (const Dev& d : p.pick->devices) m_units.push_back(AddUnit(m_bus, p.kind, n++, d.container, d.product));
    for (const Endpoint& e : p.pick->endpoints) {
        sim::EndpointConfig config;
        config.name = e.name;
        config.flow = e.flow;
        m_audio.AddEndpoint(config, e.id, e.container ? e.container : "");
    }
    Create();
    Choose(m_host, p.pick->chosen);
    ASSERT_TRUE(m_host->SelectStack(StackIdOf(p.kind)));
    EXPECT_EQ(Taken(), p.pick->expected);
    // The vendor interface follows the container; without one the rule
    // without a choice takes it.
    if (p.pick->devices[p.pick->expected].container) {
        EXPECT_TRUE(VendorsFollow(p.pick->expected));
    }
    EXPECT_EQ(Answer(m_host, HostItemAudioDevice), p.pick->byChoice);
    EXPECT_TRUE(Answer(m_host, HostItemDevice));
    if (p.kind == Jabra || p.kind == Logitech) {
        // Driven: the call goes to the one taken, nothing to the others.
        SetCall(m_host, HostCallRinging);
        ASSERT_TRUE(m_units[p.pick->expected].telephony->WaitForWrites(1, kWaitMs));
        for (size_t i = 0; i < m_units.size(); ++i) {
            if (static_cast<int>(i) != p.pick->expected) {
                EXPECT_TRUE(m_units[i].telephony->Writes().empty()) << i;
            }
        }
    }
}

std::vector<PickParam> AllPicks() {
    std::vector<PickParam> out;
    for (int k = Jabra; k <= Telephony; ++k) {
        for (const PickCase& c : kPicks) out.push_back({static_cast<Kind>(k), &c});
    }
    return out;
}

std::string PickName(const ::testing::TestParamInfo<PickParam>& info) {
    return std::string(kKindNames[info.param.kind]) + "_" + info.param.pick->name;
}

INSTANTIATE_TEST_SUITE_P(EachStack, PickTable, ::testing::ValuesIn(AllPicks()), PickName);

// Mixed families on one bus, each device with its own container and
// endpoint: each stack takes its own family's device only, and answers
// whether it is the chosen one.
class MixedTable : public ChoiceTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(MixedTable, EachStackTakesItsFamilysDevice) {
    const Kind chosen = GetParam();
    const wchar_t* const products[] = {L"Jabra Speak 510", L"Logitech P710e", L"Revolabs FLX", L"Poly Blackwire"};
    for (int k = Jabra; k <= Telephony; ++k) {
        m_units.push_back(AddUnit(m_bus, static_cast<Kind>(k), 0, kContainers[k], products[k]));
        sim::EndpointConfig config;
        config.name = std::wstring(L"Microphone (") + products[k] + L")";
        m_audio.AddEndpoint(config, L"{0.0.1.00000000}.{mixed-" + std::to_wstring(k) + L"}", kContainers[k]);
    }
    Create();
    Choose(m_host, L"{0.0.1.00000000}.{mixed-" + std::to_wstring(chosen) + L"}");
    for (int k = Jabra; k <= Telephony; ++k) {
        ASSERT_TRUE(m_host->SelectStack(StackIdOf(static_cast<Kind>(k)))) << kKindNames[k];
        EXPECT_EQ(Taken(), k) << kKindNames[k];
        EXPECT_EQ(Answer(m_host, HostItemAudioDevice), k == chosen) << kKindNames[k];
    }
}

INSTANTIATE_TEST_SUITE_P(EachChoice, MixedTable, ::testing::Values(Jabra, Logitech, Revolabs, Telephony),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(kKindNames[info.param]); });

// ---- the choice over time ----

// What a device that arrives is sent for the call state and mute.
std::vector<sim::Report> Arrival(Kind kind, unsigned char call, bool muted) {
    static const Arriving kFamilies[] = {Arriving::Jabra, Arriving::LogitechSeparate, Arriving::Revolabs,
                                         Arriving::Telephony};
    return ArrivalReports(kFamilies[kind], call, muted);
}

class OverTime : public ChoiceTest, public ::testing::WithParamInterface<Kind> {
protected:
    // Two devices of the family, each with its endpoint; the first is the
    // one the tests choose (the rule without a choice takes the second).
    void Build() {
        m_kind = GetParam();
        m_units.push_back(AddUnit(m_bus, m_kind, 0, kContainers[0], kAlpha));
        m_units.push_back(AddUnit(m_bus, m_kind, 1, kContainers[1], kBeta));
        sim::EndpointConfig a, b;
        a.name = L"Microphone (Alpha Speak 710)";
        b.name = L"Microphone (Beta Talk 40)";
        m_endpointA = m_audio.AddEndpoint(a, L"{0.0.1.00000000}.{a}", kContainers[0]);
        m_endpointB = m_audio.AddEndpoint(b, L"{0.0.1.00000000}.{b}", kContainers[1]);
        Create();
    }
    void Unplug(int i) {
        m_units[i].telephony->Unplug();
        if (m_units[i].vendor) m_units[i].vendor->Unplug();
    }
    void Replug(int i) {
        m_units[i].telephony->Replug();
        if (m_units[i].vendor) m_units[i].vendor->Replug();
    }
    bool Drives() const { return m_kind != Revolabs; }

    Kind m_kind = Jabra;
    size_t m_endpointA = 0, m_endpointB = 0;
};

TEST_P(OverTime, ChoiceBeforeAndAfterSelectStackAndAcrossSwitches) {
    Build();
    // After: the running stack moves to the chosen device.
    ASSERT_TRUE(m_host->SelectStack(StackIdOf(m_kind)));
    EXPECT_EQ(Taken(), 1);
    EXPECT_FALSE(Answer(m_host, HostItemAudioDevice));
    Choose(m_host, L"{0.0.1.00000000}.{a}");
    ASSERT_TRUE(WaitUntil([&] { return Taken() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Answer(m_host, HostItemAudioDevice); }));
    EXPECT_TRUE(WaitUntil([&] { return VendorsFollow(0); }));

    // Kept across a switch to another stack and back.
    const Kind other = m_kind == Jabra ? Logitech : Jabra;
    ASSERT_TRUE(m_host->SelectStack(StackIdOf(other)));
    EXPECT_EQ(Taken(), -1);
    ASSERT_TRUE(m_host->SelectStack(StackIdOf(m_kind)));
    EXPECT_EQ(Taken(), 0);
    EXPECT_TRUE(Answer(m_host, HostItemAudioDevice));

    // Back to the rule without a choice: the last again, at once.
    m_host->Control(HostItemAudioDevice, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Taken() == 1; }));
    EXPECT_FALSE(Answer(m_host, HostItemAudioDevice));
    EXPECT_TRUE(WaitUntil([&] { return VendorsFollow(1); }));
}

TEST_P(OverTime, ChangedInAnActiveCallTheNewDeviceShowsTheCall) {
    Build();
    Choose(m_host, L"{0.0.1.00000000}.{b}");
    ASSERT_TRUE(m_host->SelectStack(StackIdOf(m_kind)));
    EXPECT_EQ(Taken(), 1);
    SetCall(m_host, HostCallActive);
    SetMute(m_host, 1);
    if (Drives()) {
        ASSERT_TRUE(m_units[1].telephony->WaitForWrites(1, kWaitMs));
    }
    Sleep(50);  // the old device's writes have settled
    const size_t endpointACalls = m_audio.MuteCalls(m_endpointA).size();

    Choose(m_host, L"Microphone (Alpha Speak 710)");
    ASSERT_TRUE(WaitUntil([&] { return Taken() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Answer(m_host, HostItemAudioDevice); }));
    const std::vector<sim::Report> expected = Arrival(m_kind, HostCallActive, true);
    if (Drives()) {
        ASSERT_TRUE(m_units[0].telephony->WaitForWrites(expected.size(), kWaitMs));
        Sleep(50);  // nothing more follows
        EXPECT_EQ(Hexes(m_units[0].telephony->Writes()), Hexes(expected));
    } else {
        // Revolabs: the new device's capture endpoint (its container's) takes the mute.
        ASSERT_TRUE(WaitUntil([&] { return m_audio.MuteCalls(m_endpointA).size() >= endpointACalls + 2; }));
        const std::vector<bool> calls = m_audio.MuteCalls(m_endpointA);
        EXPECT_EQ(std::vector<bool>(calls.end() - 2, calls.end()), (std::vector<bool>{false, true}));
    }
    unsigned char muted = 0xEE;
    EXPECT_TRUE(m_host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, 1);
}

TEST_P(OverTime, ChosenDeviceAwayTakesNoOtherAndComesBack) {
    Build();
    Choose(m_host, L"{0.0.1.00000000}.{a}");
    ASSERT_TRUE(m_host->SelectStack(StackIdOf(m_kind)));
    EXPECT_EQ(Taken(), 0);
    SetCall(m_host, HostCallRinging);
    if (Drives()) {
        ASSERT_TRUE(m_units[0].telephony->WaitForWrites(1, kWaitMs));
    }

    // Its endpoint goes with it, as on Windows.
    Unplug(0);
    m_audio.Change(m_endpointA, [](sim::EndpointConfig& e) { e.state = DEVICE_STATE_UNPLUGGED; });
    ASSERT_TRUE(WaitUntil([&] { return !Answer(m_host, HostItemDevice); }));
    Sleep(100);  // time enough to take the other one, were it taken
    EXPECT_EQ(Taken(), -1) << "the other device of the family stays untouched";
    EXPECT_EQ(m_units[1].telephony->ReadWriteOpens(), 0) << "not even opened";
    EXPECT_FALSE(Answer(m_host, HostItemAudioDevice));
    EXPECT_TRUE(m_units[1].telephony->Writes().empty());

    m_units[0].telephony->ClearWrites();
    m_audio.Change(m_endpointA, [](sim::EndpointConfig& e) { e.state = DEVICE_STATE_ACTIVE; });
    Replug(0);
    ASSERT_TRUE(WaitUntil([&] { return Taken() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Answer(m_host, HostItemAudioDevice); }));
    const std::vector<sim::Report> expected = Arrival(m_kind, HostCallRinging, false);
    if (Drives()) {
        ASSERT_TRUE(m_units[0].telephony->WaitForWrites(expected.size(), kWaitMs));
        Sleep(50);
        EXPECT_EQ(Hexes(m_units[0].telephony->Writes()), Hexes(expected));
    }
    // The vendor interface's own arrival may come a moment after.
    EXPECT_TRUE(WaitUntil([&] { return VendorsFollow(0); }));
    EXPECT_TRUE(m_units[1].telephony->Writes().empty());
}

TEST_P(OverTime, WithoutAChoiceHotPlugTakesTheOther) {
    Build();
    ASSERT_TRUE(m_host->SelectStack(StackIdOf(m_kind)));
    EXPECT_EQ(Taken(), 1);
    Unplug(1);
    ASSERT_TRUE(WaitUntil([&] { return Taken() == 0; })) << "the other device, as without a choice";
    EXPECT_FALSE(Answer(m_host, HostItemAudioDevice));
    Replug(1);
    Sleep(100);
    EXPECT_EQ(Taken(), 0) << "the one held stays";
}

INSTANTIATE_TEST_SUITE_P(EachStack, OverTime, ::testing::Values(Jabra, Logitech, Revolabs, Telephony),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(kKindNames[info.param]); });

// ---- Revolabs' capture endpoint ----

// The endpoint work is the command thread's: until it has done what it was
// asked.
bool CommandsDone(IQMHost* host) {
    return stacktest::WaitCommandsDone(*static_cast<QM::CQMHostHidImp*>(host)->StackForTesting());
}

TEST_F(ChoiceTest, RevolabsMutesTheCaptureEndpointInItsContainerFirst) {
    m_units.push_back(AddUnit(m_bus, Revolabs, 0, kContainers[0], L"Revolabs FLX"));
    sim::EndpointConfig other, own;
    other.name = L"Microphone (Revolabs FLX UC 500)";  // another Revolabs device's
    own.name = L"Microphone (USB Audio Device)";
    const size_t otherIndex = m_audio.AddEndpoint(other, L"{0.0.1.00000000}.{o}", kContainers[1]);
    const size_t ownIndex = m_audio.AddEndpoint(own, L"{0.0.1.00000000}.{w}", kContainers[0]);
    Create();
    // The client's apartment, in which its mute calls come.
    qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(m_host->SelectStack(kStackIdRevolabs));
    SetMute(m_host, 1);
    ASSERT_TRUE(CommandsDone(m_host));
    EXPECT_TRUE(m_audio.Muted(ownIndex));
    EXPECT_TRUE(m_audio.MuteCalls(otherIndex).empty());
    DestroyQMHost(m_host);
    m_host = nullptr;
    qm::Api().CoUninitialize();
}

TEST_F(ChoiceTest, RevolabsWithoutContainerIdFindsTheEndpointByName) {
    m_units.push_back(AddUnit(m_bus, Revolabs, 0, nullptr, L"Revolabs FLX"));
    sim::EndpointConfig plain, named;
    plain.name = L"Microphone (USB Audio Device)";
    named.name = L"Microphone (Revolabs FLX UC 500)";
    const size_t plainIndex = m_audio.AddEndpoint(plain, L"{0.0.1.00000000}.{p}", kContainers[0]);
    const size_t namedIndex = m_audio.AddEndpoint(named, L"{0.0.1.00000000}.{n}", kContainers[1]);
    Create();
    // The client's apartment, in which its mute calls come.
    qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(m_host->SelectStack(kStackIdRevolabs));
    SetMute(m_host, 1);
    ASSERT_TRUE(CommandsDone(m_host));
    EXPECT_TRUE(m_audio.Muted(namedIndex));
    EXPECT_TRUE(m_audio.MuteCalls(plainIndex).empty());
    DestroyQMHost(m_host);
    m_host = nullptr;
    qm::Api().CoUninitialize();
}

// ---- the host's item ----

TEST_F(ChoiceTest, HostItemWithoutStackAndOverlongText) {
    m_units.push_back(AddUnit(m_bus, Jabra, 0, kContainers[0], kAlpha));
    m_units.push_back(AddUnit(m_bus, Jabra, 1, kContainers[1], kBeta));
    Create();
    unsigned char b = 0xEE;
    EXPECT_FALSE(m_host->Query(HostItemAudioDevice, &b)) << "no stack";
    EXPECT_EQ(b, 0xEE);
    // A text with no terminator within the bound is ignored; the choice
    // given before it stays.
    Choose(m_host, L"Speakerphone (Alpha Speak 710)");
    std::wstring overlong(1100, L'x');
    Choose(m_host, overlong);
    ASSERT_TRUE(m_host->SelectStack(kStackIdJabra));
    EXPECT_EQ(Taken(), 0);
    EXPECT_TRUE(Answer(m_host, HostItemAudioDevice));
    // An odd address: the text is read where it is.
    std::vector<unsigned char> odd(1 + sizeof(L"Headset (Beta Talk 40)"));
    memcpy(odd.data() + 1, L"Headset (Beta Talk 40)", sizeof(L"Headset (Beta Talk 40)"));
    m_host->Control(HostItemAudioDevice, odd.data() + 1);
    ASSERT_TRUE(WaitUntil([&] { return Taken() == 1; }));
}

}  // namespace
