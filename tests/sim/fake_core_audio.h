// A fake of COM and the Core Audio endpoint objects under the platform seam,
// for the tests (and qmhostctl's simulation mode, should it want one).
//
//   sim::FakeCoreAudio audio;                      // patches the COM and version fields
//   size_t flx = audio.AddEndpoint({L"Microphone (Revolabs FLX)"});
//   qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // the client's apartment
//   qm::SetCaptureEndpointMute(true);
//   EXPECT_EQ(audio.MuteCalls(flx), (std::vector<bool>{true}));
//   EXPECT_TRUE(audio.Clean()) << audio.Problems();
//
// What it models:
// - Apartments per thread: none, single-threaded or multithreaded, with an
//   init count. CoInitializeEx returns S_OK on a thread without COM, S_FALSE
//   for the apartment the thread is already in, RPC_E_CHANGED_MODE for the
//   other one; CoUninitialize undoes one successful init. CoCreateInstance on
//   a thread without COM fails with CO_E_NOTINITIALIZED.
// - The enumerator (only CLSID_MMDeviceEnumerator is registered), endpoint
//   collections filtered by data flow and state mask in the order endpoints
//   were added, endpoints, property stores with the friendly name as each
//   endpoint's outcome says and the container id, ids from GetId (freed with
//   CoTaskMemFree, which the fake takes over too), and endpoint volumes that
//   record every SetMute.
// - Reference counts: a released object is kept, dead, so a late call on it
//   is seen as a problem instead of a crash. Strings handed out in
//   PROPVARIANTs are counted until PropVariantClear.
// - Problems: a call on an object from another thread, after its apartment
//   was closed, or after its final release; CoUninitialize without COM; a
//   version record that was not zero-filled.
// Every step can be made to fail; with handBackOnFailure a failing call still
// hands an object out, as some drivers do, which the caller must release.
#ifndef QMHOST_TESTS_SIM_FAKE_CORE_AUDIO_H
#define QMHOST_TESTS_SIM_FAKE_CORE_AUDIO_H

#include <windows.h>
#include <mmdeviceapi.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/platform.h"

namespace sim {

enum class Apartment { None, Sta, Mta };

// What the property store answers for the friendly name.
enum class NameOutcome {
    Text,        // VT_LPWSTR with the endpoint's name
    Fail,        // GetValue fails
    Empty,       // VT_EMPTY
    NullString,  // VT_LPWSTR with a null pointer
    OtherType,   // VT_UI4
};

struct EndpointConfig {
    std::wstring name;
    EDataFlow flow = eCapture;
    DWORD state = DEVICE_STATE_ACTIVE;
    NameOutcome nameOutcome = NameOutcome::Text;
    bool muted = false;
    // A failure to return instead of success; S_OK: none.
    HRESULT itemFails = S_OK;
    HRESULT openStoreFails = S_OK;
    HRESULT activateFails = S_OK;
    HRESULT setMuteFails = S_OK;
};

struct Failures {
    HRESULT getVersion = S_OK;       // any failure: GetVersionExW returns FALSE
    HRESULT coInitialize = S_OK;     // returned by CoInitializeEx, apartment untouched
    HRESULT create = S_OK;           // returned by CoCreateInstance from call createFailsFrom on
    int createFailsFrom = 1;         // 1-based number of the first failing create
    HRESULT enumerate = S_OK;        // EnumAudioEndpoints
    HRESULT getCount = S_OK;         // IMMDeviceCollection::GetCount
    bool handBackOnFailure = false;  // failing calls with an out-parameter still fill it
};

struct FakeObjectBase;

class FakeCoreAudio {
public:
    FakeCoreAudio();  // installs itself over the COM and version fields of qm::Api()
    ~FakeCoreAudio(); // puts those fields back; frees every object it made
    FakeCoreAudio(const FakeCoreAudio&) = delete;
    FakeCoreAudio& operator=(const FakeCoreAudio&) = delete;

    // 10.0 unless set.
    void SetVersion(DWORD major, DWORD minor, WORD servicePackMajor = 0);
    // In collection order; returns the endpoint's index.
    size_t AddEndpoint(const EndpointConfig& config);
    // Changes an endpoint's configuration under the fake's lock: a stack's
    // command thread may be reading it at the same moment.
    void Change(size_t endpoint, const std::function<void(EndpointConfig&)>& edit);
    EndpointConfig Config(size_t endpoint) const;
    // IMMDevice::GetId's string (empty: "{0.0.1.00000000}.{fake-N}", N the
    // endpoint's index, "{0.0.0" for render endpoints) and the container id
    // PKEY_Device_ContainerId gives (VT_CLSID), "{xxxxxxxx-...}" (empty:
    // VT_EMPTY).
    void SetIdentity(size_t endpoint, const std::wstring& id, const std::string& containerId);
    // AddEndpoint and SetIdentity at once.
    size_t AddEndpoint(const EndpointConfig& config, const std::wstring& id, const std::string& containerId);

    Failures fail;

    // SetMute values received by the endpoint's volumes, in order.
    std::vector<bool> MuteCalls(size_t endpoint) const;
    bool Muted(size_t endpoint) const;
    // Calls by name: "GetVersionExW", "CoInitializeEx", "CoUninitialize",
    // "CoCreateInstance", "PropVariantClear", "EnumAudioEndpoints",
    // "GetValue", "Activate", "SetMute". COM calls of all kinds: ComCalls().
    int Calls(const std::string& name) const;
    int ComCalls() const;

    // The simulated COM state of the calling thread.
    Apartment CurrentApartment() const;
    int CurrentInitCount() const;

    // Arguments last seen.
    struct Seen {
        DWORD versionRecordSize = 0;
        DWORD createContext = 0;
        DWORD coInitFlags = 0;
        EDataFlow enumerateFlow = eAll;
        DWORD enumerateMask = 0;
        DWORD storeAccess = 0xFFFFFFFF;
        DWORD activateContext = 0;
        bool activationParams = false;
        int nonNullEventContexts = 0;
    };
    Seen Last() const;

    int LiveObjects() const;
    int LiveStrings() const;
    std::string Problems() const;
    // No object or string left and no problem seen.
    bool Clean() const;
    // Problems plus what is left, for a failure message.
    std::string Report() const;

    // Internals shared with the fake objects and seam functions.
    struct ThreadCom {
        Apartment apartment = Apartment::None;
        int count = 0;
        int generation = 0;
    };
    struct Endpoint {
        EndpointConfig config;
        std::vector<bool> muteCalls;
        std::wstring id;
        std::string containerId;
    };
    mutable std::recursive_mutex m_lock;
    std::vector<Endpoint> m_endpoints;
    std::map<DWORD, ThreadCom> m_threads;
    std::map<std::string, int> m_calls;
    std::vector<std::unique_ptr<FakeObjectBase>> m_objects;
    std::set<void*> m_strings;
    std::vector<std::string> m_problems;
    Seen m_seen;
    DWORD m_major = 10, m_minor = 0;
    WORD m_servicePack = 0;
    int m_creates = 0;

    void Count(const std::string& name);
    void Problem(const std::string& text);
    ThreadCom& Current();
    wchar_t* HandOutString(const std::wstring& text);
    // CoTaskMemAlloc'd, counted until PropVariantClear or CoTaskMemFree.
    void* HandOutBytes(const void* data, size_t bytes);

private:
    qm::Platform m_saved;
};

}  // namespace sim

#endif  // QMHOST_TESTS_SIM_FAKE_CORE_AUDIO_H
