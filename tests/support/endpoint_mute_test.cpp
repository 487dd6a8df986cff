#include "support/endpoint_mute.h"

#include <gtest/gtest.h>

#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/fake_core_audio.h"
#include "support/owners.h"
#include "support/platform.h"

namespace {

using sim::Apartment;
using sim::EndpointConfig;
using sim::NameOutcome;

EndpointConfig Capture(const std::wstring& name) {
    EndpointConfig config;
    config.name = name;
    return config;
}
EndpointConfig Render(const std::wstring& name) {
    EndpointConfig config = Capture(name);
    config.flow = eRender;
    return config;
}
EndpointConfig InState(const std::wstring& name, DWORD state) {
    EndpointConfig config = Capture(name);
    config.state = state;
    return config;
}
EndpointConfig Named(const std::wstring& name, NameOutcome outcome) {
    EndpointConfig config = Capture(name);
    config.nameOutcome = outcome;
    return config;
}

// "Revolabs " and é (two UTF-8 bytes each) up to `bytes` UTF-8 bytes, no
// terminator counted; an odd remainder is an 'x'.
std::wstring NameOfUtf8Bytes(size_t bytes) {
    // The prefix is 9 ASCII characters, so 9 bytes. For 127 bytes the loop adds 59 two-byte
    // characters (9 + 118) and nothing is left over; for 128 it stops at the same point and one
    // 'x' fills the last byte. The two names therefore differ by a single byte.
    std::wstring name = L"Revolabs ";
    size_t used = 9;
    while (used + 2 <= bytes) {
        name += L'\u00e9';
        used += 2;
    }
    if (used < bytes) name += L'x';
    return name;
}

struct ComState {
    // The count is compared along with the apartment because an initialisation left open does not
    // show in the apartment alone: an STA thread with count 2 instead of 1 is still in its STA.
    Apartment apartment = Apartment::None;
    int count = 0;
    bool operator==(const ComState& o) const { return apartment == o.apartment && count == o.count; }
};

class EndpointMuteTest : public ::testing::Test {
protected:
    struct Run {
        ComState before, after;
        // Holds only the calls made by the body, not the client's own initialisation or the
        // closing CoUninitialize.
        int comCallsDuring = 0;
    };

    // body on a new thread that the client put in `apartment` first.
    Run RunOn(Apartment apartment, const std::function<void()>& body) {
        // COM initialisation belongs to a thread, so everything that reads or changes it, State()
        // included, has to run inside the lambda. Capturing by reference is sound because the
        // thread is joined before run is returned.
        Run run;
        std::thread thread([&] {
            if (apartment == Apartment::Sta) qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            if (apartment == Apartment::Mta) qm::Api().CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            run.before = State();
            // The counter is read after the client's initialisation and again straight after the
            // body, so the difference covers the body alone.
            int calls = m_audio.ComCalls();
            body();
            run.comCallsDuring = m_audio.ComCalls() - calls;
            run.after = State();
            // Balances the client's own initialisation. COM pointers obtained in the body must be
            // gone by now, so tests keep them as locals of the body.
            if (apartment != Apartment::None) qm::Api().CoUninitialize();
        });
        thread.join();
        return run;
    }

    ComState State() const { return {m_audio.CurrentApartment(), m_audio.CurrentInitCount()}; }

    // An endpoint object from the fake, made on the calling thread.
    qm::ComPtr<IMMDevice> EndpointObject(size_t index) {
        // Has to be called from inside a RunOn body with an apartment, since creating the
        // enumerator needs COM on the calling thread. A failed step records a test failure and
        // yields an empty pointer, which callers check with ASSERT_TRUE before using it.
        qm::ComPtr<IMMDeviceEnumerator> enumerator;
        qm::ComPtr<IMMDeviceCollection> collection;
        qm::ComPtr<IMMDevice> device;
        EXPECT_EQ(qm::Api().CoCreateInstance(qm::kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                             qm::kIidMMDeviceEnumerator, enumerator.PutVoid()),
                  S_OK);
        if (!enumerator) return device;
        // Asks for both flows and every state, so that filtering does not shift the index.
        EXPECT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, collection.Put()), S_OK);
        if (collection) {
            EXPECT_EQ(collection->Item(static_cast<UINT>(index), device.Put()), S_OK);
        }
        return device;
    }

    // googletest builds a new fixture for each test, so endpoints and armed failures do not carry
    // over from one case to the next.
    sim::FakeCoreAudio m_audio;
};

// --- SetCaptureEndpointMute as a whole -------------------------------------

struct Scenario {
    const char* name;
    std::vector<EndpointConfig> endpoints;
    // Needs one entry for each endpoint, in the same order, because the test indexes it by
    // endpoint number without a bounds check. An empty inner list means the endpoint must not be
    // touched; {false} means one call that unmutes.
    std::vector<std::vector<bool>> muteCalls;  // per endpoint
    // The defaults describe the ordinary case, a client in an STA that mutes on version 10.0, so a
    // scenario sets only what differs.
    Apartment apartment = Apartment::Sta;
    bool mute = true;
    DWORD major = 10, minor = 0;
    WORD servicePack = 0;
    bool versionFails = false;
    // Asks for more than an unmuted endpoint: the run must not make a single COM call.
    bool noComCall = false;
};

Scenario Version(const char* name, DWORD major, DWORD minor, WORD sp, bool muted) {
    Scenario s;
    s.name = name;
    s.endpoints = {Capture(L"Revolabs FLX UC 500")};
    // A refused version expects no mute call and also sets noComCall, so the version test has to
    // turn the system away before COM is touched.
    s.muteCalls = {muted ? std::vector<bool>{true} : std::vector<bool>{}};
    s.major = major;
    s.minor = minor;
    s.servicePack = sp;
    s.noComCall = !muted;
    return s;
}

Scenario Case(const char* name, std::vector<EndpointConfig> endpoints, std::vector<std::vector<bool>> calls) {
    Scenario s;
    s.name = name;
    s.endpoints = std::move(endpoints);
    s.muteCalls = std::move(calls);
    return s;
}

Scenario OnThread(const char* name, Apartment apartment, bool muted) {
    Scenario s = Case(name, {Capture(L"Revolabs FLX UC 500")}, {muted ? std::vector<bool>{true} : std::vector<bool>{}});
    s.apartment = apartment;
    return s;
}

std::vector<Scenario> Scenarios() {
    const std::vector<bool> none, muted = {true};
    // The version rows pin the boundary at 6.0 with service pack 1: 6.0 without one is refused,
    // 6.1 without one is accepted. The name rows show that the match is a case-sensitive search
    // within the name, and that a name of 127 UTF-8 bytes still matches while one of 128 does not.
    // Of several matches only the first is muted, and an unreadable name is skipped without ending
    // the search. A thread without COM ends with no mute, although the availability check on its
    // own succeeds there.
    std::vector<Scenario> cases = {
        Version("WindowsXp", 5, 1, 3, false),
        Version("VistaWithoutServicePack", 6, 0, 0, false),
        Version("VistaServicePack1", 6, 0, 1, true),
        Version("Windows7", 6, 1, 0, true),
        Version("Windows8", 6, 2, 0, true),
        Version("Windows10", 10, 0, 0, true),
        Case("NameWithinLongerName", {Capture(L"Microphone (2- Revolabs FLX UC 500)")}, {muted}),
        Case("NameInCapitalsOnly", {Capture(L"REVOLABS FLX"), Capture(L"revolabs flx")}, {none, none}),
        Case("Utf8NameOf127Bytes", {Capture(NameOfUtf8Bytes(127))}, {muted}),
        Case("Utf8NameOf128Bytes", {Capture(NameOfUtf8Bytes(128))}, {none}),
        Case("NoMatchingName", {Capture(L"Microphone (Realtek)"), Capture(L"Jabra Speak 510")}, {none, none}),
        Case("TwoMatchingEarlierWins", {Capture(L"Revolabs A"), Capture(L"Revolabs B")}, {muted, none}),
        Case("DisabledUnpluggedAndRenderNeverMuted",
             {InState(L"Revolabs off", DEVICE_STATE_DISABLED), InState(L"Revolabs gone", DEVICE_STATE_UNPLUGGED),
              InState(L"Revolabs absent", DEVICE_STATE_NOTPRESENT), Render(L"Revolabs speaker")},
             {none, none, none, none}),
        Case("ActiveCaptureAfterInactiveOnes",
             {InState(L"Revolabs off", DEVICE_STATE_DISABLED), Render(L"Revolabs speaker"), Capture(L"Revolabs mic")},
             {none, none, muted}),
        Case("UnreadableNamesPassedOver",
             {Named(L"Revolabs 1", NameOutcome::Fail), Named(L"Revolabs 2", NameOutcome::Empty),
              Named(L"Revolabs 3", NameOutcome::NullString), Named(L"Revolabs 4", NameOutcome::OtherType),
              Capture(L"Revolabs 5")},
             {none, none, none, none, muted}),
        OnThread("ThreadInSta", Apartment::Sta, true),
        OnThread("ThreadInMta", Apartment::Mta, true),
        OnThread("ThreadWithoutCom", Apartment::None, false),
    };
    // Expects a recorded call with false, which differs from an empty list: unmuting has to reach
    // the endpoint too.
    Scenario unmute = Case("Unmute", {Capture(L"Revolabs FLX")}, {{false}});
    unmute.mute = false;
    cases.push_back(unmute);
    // An unreadable version does not stop the mute, unlike a version that is read and found too
    // old.
    Scenario noVersion = Case("VersionQueryFailsTestPassedOver", {Capture(L"Revolabs FLX")}, {muted});
    noVersion.versionFails = true;
    cases.push_back(noVersion);
    return cases;
}

class SetCaptureEndpointMuteCase : public EndpointMuteTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(SetCaptureEndpointMuteCase, MutesWhatItShouldAndLeavesNothingBehind) {
    const Scenario& s = GetParam();
    m_audio.SetVersion(s.major, s.minor, s.servicePack);
    if (s.versionFails) m_audio.fail.getVersion = E_FAIL;
    // Endpoints are added in table order, so index i in the fake is index i in muteCalls.
    for (const EndpointConfig& e : s.endpoints) m_audio.AddEndpoint(e);

    Run run = RunOn(s.apartment, [&] { qm::SetCaptureEndpointMute(s.mute); });

    for (size_t i = 0; i < s.endpoints.size(); ++i) {
        EXPECT_EQ(m_audio.MuteCalls(i), s.muteCalls[i]) << "endpoint " << i;
    }
    EXPECT_TRUE(run.after == run.before) << "the thread's COM state changed";
    if (s.noComCall) {
        EXPECT_EQ(run.comCallsDuring, 0);
    }
    // Checked in every scenario, since the version is queried even where the system is then
    // refused. The service pack number exists only in the extended record, so its size must be the
    // one passed.
    EXPECT_EQ(m_audio.Last().versionRecordSize, sizeof(OSVERSIONINFOEXW));
    EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
}

// The generator returns the scenarios by value and ValuesIn copies them. googletest requires the
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SetCaptureEndpointMuteCase, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// --- A failure at each step -------------------------------------------------

struct FailureCase {
    const char* name;
    // Works on the fake after both endpoints exist, which Config(0) relies on.
    std::function<void(sim::FakeCoreAudio&)> arm;
    // These are calls received, not calls that worked: a SetMute that fails still counts as {true}
    // for the first endpoint.
    std::vector<bool> first, second;  // mute calls of two matching endpoints
};

const FailureCase kFailureCases[] = {
    {"CreateInCheck", [](sim::FakeCoreAudio& a) { a.fail.create = E_OUTOFMEMORY; }, {}, {}},
    {"CreateInSearch",
     [](sim::FakeCoreAudio& a) {
         a.fail.create = E_OUTOFMEMORY;
         a.fail.createFailsFrom = 2;
     },
     {},
     {}},
    {"Enumerate", [](sim::FakeCoreAudio& a) { a.fail.enumerate = E_FAIL; }, {}, {}},
    {"GetCount", [](sim::FakeCoreAudio& a) { a.fail.getCount = E_FAIL; }, {}, {}},
    {"ItemOfFirst",
     [](sim::FakeCoreAudio& a) { a.Change(0, [](sim::EndpointConfig& e) { e.itemFails = E_FAIL; }); },
     {},
     {true}},
    {"OpenStoreOfFirst",
     [](sim::FakeCoreAudio& a) { a.Change(0, [](sim::EndpointConfig& e) { e.openStoreFails = E_ACCESSDENIED; }); },
     {},
     {true}},
    {"Activate",
     [](sim::FakeCoreAudio& a) { a.Change(0, [](sim::EndpointConfig& e) { e.activateFails = E_NOINTERFACE; }); },
     {},
     {}},
    {"SetMute",
     [](sim::FakeCoreAudio& a) { a.Change(0, [](sim::EndpointConfig& e) { e.setMuteFails = E_FAIL; }); },
     {true},
     {}},
    {"NameValueOfFirst",
     [](sim::FakeCoreAudio& a) { a.Change(0, [](sim::EndpointConfig& e) { e.nameOutcome = NameOutcome::Fail; }); },
     {},
     {true}},
    // The check runs in the thread's apartment all the same and closes none.
    {"CoInitializeEx", [](sim::FakeCoreAudio& a) { a.fail.coInitialize = E_OUTOFMEMORY; }, {true}, {}},
};

// Combine pairs each of the ten failures with both values of the flag, giving twenty tests.
class StepFailure : public EndpointMuteTest,
                    public ::testing::WithParamInterface<std::tuple<FailureCase, bool>> {};

TEST_P(StepFailure, ChangesOnlyWhatStillWorksAndReleasesEverything) {
    const FailureCase& c = std::get<0>(GetParam());
    // With the flag on, the suffix _ObjectHandedBack is added to the test name, and the
    // expectations stay the same as without it.
    m_audio.fail.handBackOnFailure = std::get<1>(GetParam());
    m_audio.AddEndpoint(Capture(L"Revolabs A"));
    m_audio.AddEndpoint(Capture(L"Revolabs B"));
    // Armed once the thread is in its apartment: the client's own init works.
    Run run = RunOn(Apartment::Sta, [&] {
        c.arm(m_audio);
        qm::SetCaptureEndpointMute(true);
    });

    EXPECT_EQ(m_audio.MuteCalls(0), c.first);
    EXPECT_EQ(m_audio.MuteCalls(1), c.second);
    EXPECT_TRUE(run.after == run.before);
    // In the SetMute case the call is recorded but has no effect, so the endpoint must still be
    // unmuted. The name is compared as a std::string because comparing two char pointers would
    // compare addresses.
    EXPECT_EQ(m_audio.Muted(0), c.first == std::vector<bool>{true} && c.name != std::string("SetMute"));
    EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
}

INSTANTIATE_TEST_SUITE_P(Steps, StepFailure, ::testing::Combine(::testing::ValuesIn(kFailureCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FailureCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_ObjectHandedBack" : "");
                         });

TEST_F(EndpointMuteTest, PassesTheFixedValuesToTheSystem) {
    m_audio.AddEndpoint(Capture(L"Revolabs FLX"));
    RunOn(Apartment::Sta, [] { qm::SetCaptureEndpointMute(true); });
    // Read after the run, so the values are those of the latest calls.
    sim::FakeCoreAudio::Seen seen = m_audio.Last();
    EXPECT_EQ(seen.createContext, static_cast<DWORD>(CLSCTX_ALL));
    EXPECT_EQ(seen.coInitFlags, static_cast<DWORD>(COINIT_APARTMENTTHREADED));
    EXPECT_EQ(seen.enumerateFlow, eCapture);
    EXPECT_EQ(seen.enumerateMask, static_cast<DWORD>(DEVICE_STATE_ACTIVE));
    EXPECT_EQ(seen.storeAccess, static_cast<DWORD>(STGM_READ));
    EXPECT_EQ(seen.activateContext, static_cast<DWORD>(CLSCTX_ALL));
    EXPECT_FALSE(seen.activationParams);
    EXPECT_EQ(seen.nonNullEventContexts, 0);
    EXPECT_EQ(m_audio.Calls("CoCreateInstance"), 2);  // the check's and the search's
}

// --- The steps on their own -------------------------------------------------

struct AvailabilityCase {
    const char* name;
    Apartment apartment;
    bool createFails;
    bool available;
    // Counts the CoUninitialize calls made by the check itself. In an MTA the request for an STA
    // fails with RPC_E_CHANGED_MODE and takes no count, so there is nothing to undo, yet the check
    // can still answer true.
    int uninitialises;
};

const AvailabilityCase kAvailabilityCases[] = {
    {"WithoutCom", Apartment::None, false, true, 1},
    {"InSta", Apartment::Sta, false, true, 1},  // S_FALSE is a success to undo
    {"InMta", Apartment::Mta, false, true, 0},
    {"WithoutComCreateFails", Apartment::None, true, false, 1},
    {"InMtaCreateFails", Apartment::Mta, true, false, 0},
};

class CoreAudioAvailability : public EndpointMuteTest, public ::testing::WithParamInterface<AvailabilityCase> {};

TEST_P(CoreAudioAvailability, AnswersAndRestoresTheThread) {
    const AvailabilityCase& c = GetParam();
    if (c.createFails) m_audio.fail.create = REGDB_E_CLASSNOTREG;
    bool available = false;
    int uninitialises = 0;
    Run run = RunOn(c.apartment, [&] {
        // The difference is taken inside the body, which keeps RunOn's closing CoUninitialize out
        // of the count.
        int before = m_audio.Calls("CoUninitialize");
        available = qm::IsCoreAudioAvailable();
        uninitialises = m_audio.Calls("CoUninitialize") - before;
    });
    EXPECT_EQ(available, c.available);
    EXPECT_EQ(uninitialises, c.uninitialises);
    EXPECT_TRUE(run.after == run.before);
    EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
}

INSTANTIATE_TEST_SUITE_P(Threads, CoreAudioAvailability, ::testing::ValuesIn(kAvailabilityCases),
                         [](const ::testing::TestParamInfo<AvailabilityCase>& info) { return info.param.name; });

TEST_F(EndpointMuteTest, FindCaptureEndpointResults) {
    m_audio.AddEndpoint(Capture(L"Other"));
    m_audio.AddEndpoint(Capture(L"Revolabs FLX"));
    RunOn(Apartment::None, [&] {
        IMMDevice* endpoint = nullptr;
        EXPECT_EQ(qm::FindCaptureEndpoint(&endpoint), -1) << "no COM on this thread";
        EXPECT_EQ(endpoint, nullptr);
    });
    RunOn(Apartment::Mta, [&] {
        IMMDevice* endpoint = nullptr;
        ASSERT_EQ(qm::FindCaptureEndpoint(&endpoint), 0);
        ASSERT_NE(endpoint, nullptr);
        wchar_t name[qm::kEndpointNameLength];
        EXPECT_EQ(qm::GetEndpointFriendlyName(endpoint, name), 0);
        EXPECT_STREQ(name, L"Revolabs FLX");
        endpoint->Release();
        endpoint = nullptr;

        m_audio.Change(1, [](sim::EndpointConfig& e) { e.name = L"Renamed"; });
        EXPECT_EQ(qm::FindCaptureEndpoint(&endpoint), 0) << "the walk ran";
        EXPECT_EQ(endpoint, nullptr);
    });
    EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
}

struct NameCase {
    const char* name;
    NameOutcome outcome;
    std::wstring stored;
    bool storeFails;
    const wchar_t* expected;  // null: name untouched
    int result;
};

const std::wstring kLongName(300, L'n');

std::vector<NameCase> NameCases() {
    // The result and the text do not always go together: a null string returns 0 but still gives
    // the fallback text. Only a store that fails to open leaves the buffer as it was.
    return {
        {"Text", NameOutcome::Text, L"Revolabs FLX", false, L"Revolabs FLX", 0},
        {"GetValueFails", NameOutcome::Fail, L"x", false, L"<Device not available>", -1},
        {"Empty", NameOutcome::Empty, L"x", false, L"<Device not available>", -1},
        {"NullString", NameOutcome::NullString, L"x", false, L"<Device not available>", 0},
        {"OtherType", NameOutcome::OtherType, L"x", false, L"<Device not available>", -1},
        {"StoreFails", NameOutcome::Text, L"x", true, nullptr, -1},
    };
}

class FriendlyName : public EndpointMuteTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(FriendlyName, TextAndResultFollowTheStoresAnswer) {
    const NameCase& c = GetParam();
    EndpointConfig config = Named(c.stored, c.outcome);
    if (c.storeFails) config.openStoreFails = E_FAIL;
    m_audio.AddEndpoint(config);
    RunOn(Apartment::Sta, [&] {
        qm::ComPtr<IMMDevice> endpoint = EndpointObject(0);
        ASSERT_TRUE(endpoint);
        wchar_t name[qm::kEndpointNameLength];
        // Puts known text in the buffer, so a function that leaves it alone can be told from one
        // that writes the fallback.
        wcscpy(name, L"untouched");
        EXPECT_EQ(qm::GetEndpointFriendlyName(endpoint.Get(), name), c.result);
        EXPECT_STREQ(name, c.expected ? c.expected : L"untouched");
    });
    EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FriendlyName, ::testing::ValuesIn(NameCases()),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST_F(EndpointMuteTest, FriendlyNameEdges) {
    m_audio.AddEndpoint(Capture(std::wstring(300, L'n')));
    RunOn(Apartment::Sta, [&] {
        wchar_t name[qm::kEndpointNameLength];
        // A null endpoint still gets the fallback text, unlike a store that fails to open, so the
        // buffer is readable after this -1.
        EXPECT_EQ(qm::GetEndpointFriendlyName(nullptr, name), -1);
        EXPECT_STREQ(name, L"<Device not available>");

        qm::ComPtr<IMMDevice> endpoint = EndpointObject(0);
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(qm::GetEndpointFriendlyName(endpoint.Get(), name), 0);
        // The 300 characters are cut to the buffer size less one, leaving room for the terminator,
        // and the cut still counts as success.
        EXPECT_EQ(std::wstring(name), std::wstring(qm::kEndpointNameLength - 1, L'n'));
    });
    EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
}

TEST_F(EndpointMuteTest, SetEndpointMuteResults) {
    m_audio.AddEndpoint(Capture(L"A"));
    RunOn(Apartment::Sta, [&] {
        EXPECT_EQ(qm::SetEndpointMute(nullptr, true), -1);
        qm::ComPtr<IMMDevice> endpoint = EndpointObject(0);
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(qm::SetEndpointMute(endpoint.Get(), true), 0);
        EXPECT_EQ(qm::SetEndpointMute(endpoint.Get(), false), 0);
        m_audio.Change(0, [](sim::EndpointConfig& e) { e.setMuteFails = E_FAIL; });
        EXPECT_EQ(qm::SetEndpointMute(endpoint.Get(), true), -1);
        m_audio.Change(0, [](sim::EndpointConfig& e) { e.activateFails = E_FAIL; });
        EXPECT_EQ(qm::SetEndpointMute(endpoint.Get(), true), -1);
    });
    EXPECT_EQ(m_audio.MuteCalls(0), (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(m_audio.Muted(0));
    EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
}

// --- Wine's own Core Audio ---------------------------------------------------

TEST(RealCoreAudio, MuteRunsAndLeavesTheApartmentAsItWas) {
    // Uses the system's COM directly, without the fixture. This initialisation must be balanced on
    // each way out, including the skip below.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        // A probe only: the inner scope releases the enumerator before the mute runs.
        qm::ComPtr<IMMDeviceEnumerator> enumerator;
        if (FAILED(CoCreateInstance(qm::kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, qm::kIidMMDeviceEnumerator,
                                    enumerator.PutVoid()))) {
            CoUninitialize();
            GTEST_SKIP() << "no device enumerator on this system";
        }
    }
    qm::SetCaptureEndpointMute(false);
    // A refused change of mode proves the thread is still in its STA and adds no count, so it
    // needs no matching CoUninitialize. Had the mute closed one initialisation too many, the
    // request for an MTA would have succeeded.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE) << "left its STA";
    HRESULT again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(again, S_FALSE) << "the apartment is still the test's";
    // S_FALSE is a success and adds a count, so it is undone here; the call after it undoes the
    // test's first initialisation.
    if (SUCCEEDED(again)) CoUninitialize();
    CoUninitialize();
}

}  // namespace
