/*
 * Plays the part of the Core Audio COM objects and of six system calls, so that code working on
 * audio endpoints runs against configured ones. The constructor points entries of qm::Api() at the
 * fakes, which reach the installed instance through g_fake; from there the path is enumerator,
 * collection, device, then volume or property store. Below the enumerator the objects hold indexes
 * into m_endpoints, not copies, so a changed configuration shows through them. Objects, handed-out
 * memory, per-thread apartments and call counts share one recursive lock, and misuse is noted as
 * text for Clean() and Report().
 */
#include "fake_core_audio.h"

#include <endpointvolume.h>
#include <propsys.h>
#include <stdio.h>
#include <string.h>

#include <sstream>

#include "sim/sim_bus.h"  // ParseGuid

namespace sim {
namespace {

// The replaced entries are plain function pointers with no context argument, so they find their
// state here. Set by the constructor and cleared by the destructor; the fakes dereference it
// without a check.
FakeCoreAudio* g_fake = nullptr;

const CLSID kEnumeratorClass = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// FakeStore::GetValue answers this key and kContainerId; for other keys it gives an empty value
// with S_OK, not an error.
const PROPERTYKEY kFriendlyName = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}},
                                   14};
const PROPERTYKEY kContainerId = {{0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}}, 2};

}  // namespace

// What the checks need to know of each object: the thread and the apartment generation it was made
// in, its references, and whether the last one has gone.
struct FakeObjectBase {
    FakeCoreAudio* owner = nullptr;
    const char* kind = "";
    ULONG refs = 1;
    bool dead = false;
    DWORD thread = 0;
    int generation = 0;
    virtual ~FakeObjectBase() {}

    // Records misuse; false when the object is gone and the call must not run.
    bool Use(const char* method) {
        // Count and Problem take this lock again, and AddRef and Release already hold it when they
        // call here, so it has to be recursive.
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        // One shared counter for every checked method call. A successful QueryInterface adds two,
        // since it goes through AddRef as well.
        owner->Count("com");
        std::string where = std::string(kind) + "::" + method;
        if (dead) {
            owner->Problem(where + " after the final Release");
            return false;
        }
        // Only a dead object stops the call. A wrong thread or a closed apartment is noted and the
        // call still runs, so a test sees the problem text beside the normal result.
        if (GetCurrentThreadId() != thread) owner->Problem(where + " from another thread");
        FakeCoreAudio::ThreadCom& com = owner->m_threads[thread];
        // The generation catches an apartment that was closed and opened again: an object made in
        // generation 1 is reported once its thread has reached generation 2, although the thread
        // has COM at that moment.
        if (com.apartment == Apartment::None || com.generation != generation) {
            owner->Problem(where + " after its apartment was closed");
        }
        return true;
    }
};

namespace {

// The IUnknown part shared by the fakes. Methods that return E_NOTIMPL at once skip Use, so calls
// to them are neither counted nor checked.
template <typename I>
class ComObject : public I, public FakeObjectBase {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!Use("QueryInterface")) return E_UNEXPECTED;
        // Only IUnknown and the object's own interface are known; a query for a base or sibling
        // interface gets E_NOINTERFACE and a null pointer.
        if (!IsEqualIID(iid, __uuidof(IUnknown)) && !IsEqualIID(iid, __uuidof(I))) return E_NOINTERFACE;
        *out = static_cast<I*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        // Held over both the check and the change of the count, so that a Release on another
        // thread cannot come between them.
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        if (!Use("AddRef")) return 0;
        return ++refs;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        if (!Use("Release")) return 0;
        // The object is marked, not deleted: a call after the final Release still lands in Use and
        // is reported instead of touching freed memory.
        if (--refs == 0) dead = true;
        return refs;
    }
};

// Makes an object that belongs to the calling thread and its present apartment. It starts with one
// reference, which passes to whoever receives the pointer, so callers must not AddRef it; they set
// the endpoint index themselves afterwards.
template <typename T>
T* Make(FakeCoreAudio& owner, const char* kind) {
    std::lock_guard<std::recursive_mutex> hold(owner.m_lock);
    T* object = new T;
    object->owner = &owner;
    object->kind = kind;
    object->thread = GetCurrentThreadId();
    object->generation = owner.Current().generation;
    owner.m_objects.emplace_back(object);
    return object;
}

class FakeVolume : public ComObject<IAudioEndpointVolume> {
public:
    size_t endpoint = 0;

    HRESULT STDMETHODCALLTYPE SetMute(WINBOOL mute, LPCGUID context) override {
        if (!Use("SetMute")) return E_UNEXPECTED;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        owner->Count("SetMute");
        // Counted over all endpoints and never reset here, so a test can tell whether an event
        // context was ever passed.
        if (context) ++owner->m_seen.nonNullEventContexts;
        FakeCoreAudio::Endpoint& e = owner->m_endpoints[endpoint];
        // Recorded before the configured failure is applied: a failed SetMute(TRUE) appears in
        // MuteCalls() as true while Muted() keeps its old value.
        e.muteCalls.push_back(mute != FALSE);
        if (FAILED(e.config.setMuteFails)) return e.config.setMuteFails;
        e.config.muted = mute != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMute(WINBOOL* mute) override {
        if (!Use("GetMute")) return E_UNEXPECTED;
        if (!mute) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        *mute = owner->m_endpoints[endpoint].config.muted ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetChannelCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(FLOAT, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(FLOAT, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(FLOAT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(FLOAT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT, FLOAT, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT, FLOAT, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT, FLOAT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT, FLOAT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT*, UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetVolumeRange(FLOAT*, FLOAT*, FLOAT*) override { return E_NOTIMPL; }
};

class FakeStore : public ComObject<IPropertyStore> {
public:
    size_t endpoint = 0;

    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (!Use("GetValue")) return E_UNEXPECTED;
        if (!value) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        owner->Count("GetValue");
        // Leaves VT_EMPTY with a null pointer, the state which the early returns and the Empty and
        // NullString cases below rely on.
        PropVariantInit(value);
        const EndpointConfig& config = owner->m_endpoints[endpoint].config;
        if (IsEqualGUID(key.fmtid, kContainerId.fmtid) && key.pid == kContainerId.pid) {
            GUID id;
            const std::string& container = owner->m_endpoints[endpoint].containerId;
            // An endpoint with no container id, or with text that does not parse, looks like one
            // lacking the property: S_OK with VT_EMPTY.
            if (container.empty() || !ParseGuid(container.c_str(), &id)) return S_OK;
            // A VT_CLSID value points to its GUID, so the bytes need memory of their own that
            // PropVariantClear can free. The type is set only when the allocation worked;
            // otherwise the value stays empty.
            value->puuid = static_cast<CLSID*>(owner->HandOutBytes(&id, sizeof(id)));
            if (value->puuid) value->vt = VT_CLSID;
            return S_OK;
        }
        if (!IsEqualGUID(key.fmtid, kFriendlyName.fmtid) || key.pid != kFriendlyName.pid) return S_OK;
        switch (config.nameOutcome) {
            case NameOutcome::Text:
                value->vt = VT_LPWSTR;
                value->pwszVal = owner->HandOutString(config.name);
                return S_OK;
            case NameOutcome::Fail:
                // A failing call that still fills the value: the caller has to clear it despite
                // E_FAIL, or the string stays in LiveStrings().
                if (owner->fail.handBackOnFailure) {
                    value->vt = VT_LPWSTR;
                    value->pwszVal = owner->HandOutString(config.name);
                }
                return E_FAIL;
            case NameOutcome::Empty:
                return S_OK;
            // The type says string but the pointer stays null, so a caller that checks only vt
            // would dereference null.
            case NameOutcome::NullString:
                value->vt = VT_LPWSTR;
                return S_OK;
            case NameOutcome::OtherType:
                value->vt = VT_UI4;
                value->ulVal = 7;
                return S_OK;
        }
        // Reached only with a nameOutcome outside the enumerators listed above.
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }
};

class FakeDevice : public ComObject<IMMDevice> {
public:
    size_t endpoint = 0;

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) override {
        if (!Use("Activate")) return E_UNEXPECTED;
        if (!out) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        owner->Count("Activate");
        owner->m_seen.activateContext = context;
        owner->m_seen.activationParams = params != nullptr;
        *out = nullptr;
        HRESULT failure = owner->m_endpoints[endpoint].config.activateFails;
        // With handBackOnFailure the call goes on and returns both a live object and the failure
        // code. A caller that ignores the pointer because of the code leaves a reference that
        // LiveObjects() counts.
        if (FAILED(failure) && !owner->fail.handBackOnFailure) return failure;
        // The interface is checked only when no failure is configured; a configured failure code
        // takes precedence over E_NOINTERFACE.
        if (SUCCEEDED(failure) && !IsEqualIID(iid, __uuidof(IAudioEndpointVolume))) return E_NOINTERFACE;
        FakeVolume* volume = Make<FakeVolume>(*owner, "IAudioEndpointVolume");
        volume->endpoint = endpoint;
        *out = static_cast<IAudioEndpointVolume*>(volume);
        return SUCCEEDED(failure) ? S_OK : failure;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** out) override {
        if (!Use("OpenPropertyStore")) return E_UNEXPECTED;
        if (!out) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        owner->m_seen.storeAccess = access;
        *out = nullptr;
        HRESULT failure = owner->m_endpoints[endpoint].config.openStoreFails;
        if (FAILED(failure) && !owner->fail.handBackOnFailure) return failure;
        FakeStore* store = Make<FakeStore>(*owner, "IPropertyStore");
        store->endpoint = endpoint;
        *out = store;
        return SUCCEEDED(failure) ? S_OK : failure;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (!Use("GetId")) return E_UNEXPECTED;
        if (!id) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        const EndpointConfig& config = owner->m_endpoints[endpoint].config;
        const std::wstring& given = owner->m_endpoints[endpoint].id;
        // Without an id from SetIdentity one is built from flow and index: render endpoint 2
        // becomes {0.0.0.00000000}.{fake-2}, and a capture endpoint begins {0.0.1 instead. The
        // index keeps the built ids distinct.
        std::wstring text = !given.empty() ? given
                                               : std::wstring(config.flow == eRender ? L"{0.0.0" : L"{0.0.1") +
                                                     L".00000000}.{fake-" + std::to_wstring(endpoint) + L"}";
        *id = owner->HandOutString(text);
        // The string belongs to the caller, who must free it through the replaced CoTaskMemFree
        // for it to leave m_strings.
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (!Use("GetState")) return E_UNEXPECTED;
        if (!state) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        *state = owner->m_endpoints[endpoint].config.state;
        return S_OK;
    }
};

// Maps positions in one enumeration to indexes in m_endpoints. With endpoints 0 and 2 matched,
// Item(1) gives endpoint 2. The list is fixed when it is made, so later state changes do not add
// or drop entries.
class FakeCollection : public ComObject<IMMDeviceCollection> {
public:
    std::vector<size_t> endpoints;

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (!Use("GetCount")) return E_UNEXPECTED;
        if (!count) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        if (FAILED(owner->fail.getCount)) return owner->fail.getCount;
        *count = static_cast<UINT>(endpoints.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override {
        if (!Use("Item")) return E_UNEXPECTED;
        if (!out) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        *out = nullptr;
        if (index >= endpoints.size()) return E_INVALIDARG;
        HRESULT failure = owner->m_endpoints[endpoints[index]].config.itemFails;
        if (FAILED(failure) && !owner->fail.handBackOnFailure) return failure;
        FakeDevice* device = Make<FakeDevice>(*owner, "IMMDevice");
        device->endpoint = endpoints[index];
        *out = device;
        return SUCCEEDED(failure) ? S_OK : failure;
    }
};

class FakeEnumerator : public ComObject<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
        if (!Use("EnumAudioEndpoints")) return E_UNEXPECTED;
        if (!out) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(owner->m_lock);
        owner->Count("EnumAudioEndpoints");
        owner->m_seen.enumerateFlow = flow;
        owner->m_seen.enumerateMask = mask;
        *out = nullptr;
        HRESULT failure = owner->fail.enumerate;
        if (FAILED(failure) && !owner->fail.handBackOnFailure) return failure;
        FakeCollection* collection = Make<FakeCollection>(*owner, "IMMDeviceCollection");
        // The loop does not run for a configured failure, so a collection handed back with an
        // error code is empty.
        for (size_t i = 0; SUCCEEDED(failure) && i < owner->m_endpoints.size(); ++i) {
            const EndpointConfig& config = owner->m_endpoints[i].config;
            // State is a bit mask: with DEVICE_STATE_ACTIVE (1) asked for, an endpoint in
            // DEVICE_STATE_UNPLUGGED (8) is left out, as 8 & 1 is 0.
            if ((flow == eAll || config.flow == flow) && (config.state & mask)) collection->endpoints.push_back(i);
        }
        *out = collection;
        return SUCCEEDED(failure) ? S_OK : failure;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
};

BOOL WINAPI FakeGetVersionExW(LPOSVERSIONINFOW info) {
    FakeCoreAudio& f = *g_fake;
    std::lock_guard<std::recursive_mutex> hold(f.m_lock);
    f.Count("GetVersionExW");
    if (!info) return FALSE;
    DWORD size = info->dwOSVersionInfoSize;
    f.m_seen.versionRecordSize = size;
    if (FAILED(f.fail.getVersion)) return FALSE;
    // Only the two documented record sizes are accepted, and the size also decides below whether
    // the service pack fields exist to be written.
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(info);
    // Starts after the size field, which the caller has to fill in. The rest must be zero; the
    // first other byte is reported and ends the scan, so a call adds at most one problem.
    for (DWORD i = sizeof(DWORD); i < size; ++i) {
        if (bytes[i] != 0) {
            f.Problem("version record not zero-filled");
            break;
        }
    }
    info->dwMajorVersion = f.m_major;
    info->dwMinorVersion = f.m_minor;
    info->dwBuildNumber = 1;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    if (size == sizeof(OSVERSIONINFOEXW)) {
        OSVERSIONINFOEXW* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
        ex->wServicePackMajor = f.m_servicePack;
        // The limit of 127 keeps the last of the 128 characters free, and the record was expected
        // to be zero-filled. Service pack 0 leaves the text untouched.
        if (f.m_servicePack) _snwprintf(ex->szCSDVersion, 127, L"Service Pack %u", f.m_servicePack);
    }
    return TRUE;
}

HRESULT WINAPI FakeCoInitializeEx(LPVOID reserved, DWORD flags) {
    FakeCoreAudio& f = *g_fake;
    std::lock_guard<std::recursive_mutex> hold(f.m_lock);
    f.Count("CoInitializeEx");
    f.m_seen.coInitFlags = flags;
    if (reserved) return E_INVALIDARG;
    if (FAILED(f.fail.coInitialize)) return f.fail.coInitialize;
    Apartment wanted = (flags & COINIT_APARTMENTTHREADED) ? Apartment::Sta : Apartment::Mta;
    FakeCoreAudio::ThreadCom& com = f.Current();
    if (com.apartment == Apartment::None) {
        com.apartment = wanted;
        com.count = 1;
        // Raised only when an apartment opens, not on nested calls, so objects made under a nested
        // CoInitializeEx stay valid when that one is undone.
        ++com.generation;
        return S_OK;
    }
    // The count is left alone here, so a caller that gets RPC_E_CHANGED_MODE must not call
    // CoUninitialize for it.
    if (com.apartment != wanted) return RPC_E_CHANGED_MODE;
    // S_FALSE is a success and must be balanced too: after S_OK and S_FALSE the count is 2, and
    // two CoUninitialize calls close the apartment.
    ++com.count;
    return S_FALSE;
}

void WINAPI FakeCoUninitialize() {
    FakeCoreAudio& f = *g_fake;
    std::lock_guard<std::recursive_mutex> hold(f.m_lock);
    f.Count("CoUninitialize");
    FakeCoreAudio::ThreadCom& com = f.Current();
    if (com.count == 0) {
        f.Problem("CoUninitialize on a thread without COM");
        return;
    }
    // Objects still held now are not released for the caller. Their next use, even Release, is
    // reported, so references have to go before the last CoUninitialize.
    if (--com.count == 0) com.apartment = Apartment::None;
}

HRESULT WINAPI FakeCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
    FakeCoreAudio& f = *g_fake;
    std::lock_guard<std::recursive_mutex> hold(f.m_lock);
    f.Count("CoCreateInstance");
    f.m_seen.createContext = context;
    if (!out) return E_POINTER;
    *out = nullptr;
    // Counts calls that fail further down as well, so createFailsFrom refers to the number of the
    // call: with 3, calls 1 and 2 may succeed and the third and later ones fail.
    int call = ++f.m_creates;
    if (f.Current().apartment == Apartment::None) return CO_E_NOTINITIALIZED;
    if (!IsEqualCLSID(clsid, kEnumeratorClass)) return REGDB_E_CLASSNOTREG;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (FAILED(f.fail.create) && call >= f.fail.createFailsFrom) return f.fail.create;
    if (!IsEqualIID(iid, __uuidof(IMMDeviceEnumerator)) && !IsEqualIID(iid, __uuidof(IUnknown))) {
        return E_NOINTERFACE;
    }
    *out = static_cast<IMMDeviceEnumerator*>(Make<FakeEnumerator>(f, "IMMDeviceEnumerator"));
    return S_OK;
}

HRESULT WINAPI FakePropVariantClear(PROPVARIANT* value) {
    FakeCoreAudio& f = *g_fake;
    std::lock_guard<std::recursive_mutex> hold(f.m_lock);
    f.Count("PropVariantClear");
    if (!value) return E_INVALIDARG;
    // Only the two pointer types the fake hands out own memory; other types are just reset.
    void* memory = value->vt == VT_LPWSTR ? static_cast<void*>(value->pwszVal)
                   : value->vt == VT_CLSID ? static_cast<void*>(value->puuid)
                                           : nullptr;
    if (memory) {
        // Erasing comes first and decides whether to free. An unknown or already freed pointer is
        // reported and left alone, so a double free shows up as a problem and not as heap damage.
        if (f.m_strings.erase(memory)) {
            CoTaskMemFree(memory);
        } else {
            f.Problem("PropVariantClear of a string the fake did not hand out");
        }
    }
    // Resets the value to VT_EMPTY, so clearing the same variable twice is harmless.
    PropVariantInit(value);
    return S_OK;
}

// Works on the same set as FakePropVariantClear. Null is counted but otherwise ignored, as the
// real function allows it.
void WINAPI FakeCoTaskMemFree(LPVOID memory) {
    FakeCoreAudio& f = *g_fake;
    std::lock_guard<std::recursive_mutex> hold(f.m_lock);
    f.Count("CoTaskMemFree");
    if (!memory) return;
    if (f.m_strings.erase(memory)) {
        CoTaskMemFree(memory);
    } else {
        f.Problem("CoTaskMemFree of memory the fake did not hand out");
    }
}

}  // namespace

// m_saved is set before the entries are replaced, because the destructor puts them back from it.
// The table is shared by the whole program, so two instances must not overlap.
FakeCoreAudio::FakeCoreAudio() : m_saved(qm::Api()) {
    if (g_fake) Problem("a second FakeCoreAudio while one is installed");
    g_fake = this;
    qm::Platform& api = qm::Api();
    api.CoInitializeEx = &FakeCoInitializeEx;
    api.CoUninitialize = &FakeCoUninitialize;
    api.CoCreateInstance = &FakeCoCreateInstance;
    api.PropVariantClear = &FakePropVariantClear;
    api.CoTaskMemFree = &FakeCoTaskMemFree;
    api.GetVersionExW = &FakeGetVersionExW;
}

// Code that calls through qm::Api() or still holds a fake object must have finished by now, since
// the objects reach their state through the owner. Memory never given back is freed here with the
// real CoTaskMemFree.
FakeCoreAudio::~FakeCoreAudio() {
    qm::Platform& api = qm::Api();
    api.CoInitializeEx = m_saved.CoInitializeEx;
    api.CoUninitialize = m_saved.CoUninitialize;
    api.CoCreateInstance = m_saved.CoCreateInstance;
    api.PropVariantClear = m_saved.PropVariantClear;
    api.CoTaskMemFree = m_saved.CoTaskMemFree;
    api.GetVersionExW = m_saved.GetVersionExW;
    for (void* s : m_strings) CoTaskMemFree(s);
    if (g_fake == this) g_fake = nullptr;
}

void FakeCoreAudio::SetVersion(DWORD major, DWORD minor, WORD servicePackMajor) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_major = major;
    m_minor = minor;
    m_servicePack = servicePackMajor;
}

// The returned index is the endpoint's key in the other methods; endpoints are only appended, so
// it stays valid. Those methods use at(), which throws std::out_of_range for an unknown index.
size_t FakeCoreAudio::AddEndpoint(const EndpointConfig& config) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_endpoints.push_back(Endpoint{config, {}, {}, {}});
    return m_endpoints.size() - 1;
}

void FakeCoreAudio::SetIdentity(size_t endpoint, const std::wstring& id, const std::string& containerId) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_endpoints.at(endpoint).id = id;
    m_endpoints.at(endpoint).containerId = containerId;
}

size_t FakeCoreAudio::AddEndpoint(const EndpointConfig& config, const std::wstring& id,
                                  const std::string& containerId) {
    // Held across both steps, which lock again themselves, so no other thread can see the endpoint
    // without its identity.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    size_t index = AddEndpoint(config);
    SetIdentity(index, id, containerId);
    return index;
}

// Runs the edit under the lock, so fake calls on other threads see all of it or nothing. Devices,
// volumes and stores already handed out follow the new values from their next call.
void FakeCoreAudio::Change(size_t endpoint, const std::function<void(EndpointConfig&)>& edit) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    edit(m_endpoints.at(endpoint).config);
}

EndpointConfig FakeCoreAudio::Config(size_t endpoint) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_endpoints.at(endpoint).config;
}

std::vector<bool> FakeCoreAudio::MuteCalls(size_t endpoint) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_endpoints.at(endpoint).muteCalls;
}

bool FakeCoreAudio::Muted(size_t endpoint) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_endpoints.at(endpoint).config.muted;
}

// A name that was never counted gives 0. Names are matched exactly, and methods without a Count of
// their own, such as GetMute, appear only under "com".
int FakeCoreAudio::Calls(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto found = m_calls.find(name);
    return found == m_calls.end() ? 0 : found->second;
}

// Activate, SetMute and the like are not added, as "com" already includes them. CoTaskMemFree and
// GetVersionExW are left out. Each term locks separately, so the sum is exact only while no other
// thread is calling.
int FakeCoreAudio::ComCalls() const {
    return Calls("com") + Calls("CoInitializeEx") + Calls("CoUninitialize") + Calls("CoCreateInstance") +
           Calls("PropVariantClear");
}

// Uses find so that asking does not create an entry; a thread that never touched COM reads as
// Apartment::None.
Apartment FakeCoreAudio::CurrentApartment() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto found = m_threads.find(GetCurrentThreadId());
    return found == m_threads.end() ? Apartment::None : found->second.apartment;
}

int FakeCoreAudio::CurrentInitCount() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto found = m_threads.find(GetCurrentThreadId());
    return found == m_threads.end() ? 0 : found->second.count;
}

FakeCoreAudio::Seen FakeCoreAudio::Last() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_seen;
}

int FakeCoreAudio::LiveObjects() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    int live = 0;
    // Released objects stay in the list, so only those not dead count: three made and two fully
    // released gives 1.
    for (const auto& object : m_objects) live += object->dead ? 0 : 1;
    return live;
}

// Covers everything from HandOutBytes: names, endpoint ids and container GUIDs alike.
int FakeCoreAudio::LiveStrings() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return static_cast<int>(m_strings.size());
}

std::string FakeCoreAudio::Problems() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string text;
    for (const std::string& p : m_problems) text += p + "\n";
    return text;
}

bool FakeCoreAudio::Clean() const { return LiveObjects() == 0 && LiveStrings() == 0 && Problems().empty(); }

// The text to print when Clean() is false: the problems first, then each leak, for instance
// "IMMDevice left with 1 reference(s)". It is empty when Clean() is true.
std::string FakeCoreAudio::Report() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::ostringstream out;
    out << Problems();
    for (const auto& object : m_objects) {
        if (!object->dead) out << object->kind << " left with " << object->refs << " reference(s)\n";
    }
    if (!m_strings.empty()) out << m_strings.size() << " PROPVARIANT string(s) not cleared\n";
    return out.str();
}

void FakeCoreAudio::Count(const std::string& name) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    ++m_calls[name];
}

void FakeCoreAudio::Problem(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_problems.push_back(text);
}

// Creates the thread's entry on first use. The reference outlives the lock taken here, so callers
// hold m_lock themselves for as long as they use it.
FakeCoreAudio::ThreadCom& FakeCoreAudio::Current() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_threads[GetCurrentThreadId()];
}

wchar_t* FakeCoreAudio::HandOutString(const std::wstring& text) {
    // The extra character is the terminator: "abc" takes 4 characters, 8 bytes with the 2-byte
    // wchar_t of Windows.
    return static_cast<wchar_t*>(HandOutBytes(text.c_str(), (text.size() + 1) * sizeof(wchar_t)));
}

// Copies the data into real COM task memory and passes it to the caller. The address stays in
// m_strings until one of the replaced free functions gets it; freed any other way, it counts as a
// leak. A failed allocation gives null and records nothing.
void* FakeCoreAudio::HandOutBytes(const void* data, size_t bytes) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    void* copy = CoTaskMemAlloc(bytes);
    if (!copy) return nullptr;
    memcpy(copy, data, bytes);
    m_strings.insert(copy);
    return copy;
}

}  // namespace sim
