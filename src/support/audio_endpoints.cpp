/*
 * Walks the active Core Audio endpoints and finds the one a caller names by id or by friendly
 * name. FindAudioEndpoint opens a COM apartment for the thread, then hands Visit to WalkEndpoints,
 * which gathers each endpoint's facts and passes them on until the visitor stops it. The Search
 * record carries the wanted text in and the match out.
 */
#include "support/audio_endpoints.h"

#include <mmdeviceapi.h>
#include <propsys.h>
#include <string.h>
#include <wchar.h>

#include "support/diag_trace.h"
#include "support/owners.h"
#include "support/platform.h"

namespace qm {
namespace {

// PKEY_Device_ContainerId.
const PROPERTYKEY kPkeyDeviceContainerId = {
    {0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}}, 2};

// Copies at most N - 1 characters and always terminates; null text gives an empty string.
template <size_t N>
void CopyCut(const wchar_t* text, wchar_t (&to)[N]) {
    size_t i = 0;
    for (; text && i + 1 < N && text[i]; ++i) to[i] = text[i];
    to[i] = L'\0';
}

// Folds only A to Z, so other letters must match exactly whatever the user's locale.
wchar_t FoldCase(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool SameText(const wchar_t* a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b)) return false;
    }
    // Equal only if both ended together, so a prefix does not match.
    return *a == *b;
}

struct Search {
    const wchar_t* wanted;
    EndpointFacts* facts;
    bool byId;
    bool byName;
};

// One walk: an id ends it; the first name that matches is kept meanwhile,
// since a name may look like another endpoint's id.
bool Visit(void* context, IMMDevice*, const EndpointFacts& facts) {
    Search& search = *static_cast<Search*>(context);
    // Ids are compared with exact case. A match overwrites a name match kept earlier, so an id
    // wins even when it is listed later.
    if (facts.id[0] && wcscmp(facts.id, search.wanted) == 0) {
        *search.facts = facts;
        search.byId = true;
        return false;
    }
    if (!search.byName && facts.name[0] && SameText(facts.name, search.wanted)) {
        *search.facts = facts;
        search.byName = true;
    }
    return true;
}

}  // namespace

ApartmentForWork::ApartmentForWork() : m_result(Api().CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}

ApartmentForWork::~ApartmentForWork() {
    // Each successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize;
    // RPC_E_CHANGED_MODE is a failure code and must not be balanced.
    if (SUCCEEDED(m_result)) Api().CoUninitialize();
}

// In a single-threaded apartment already (the client's thread) the work runs
// there.
bool ApartmentForWork::Usable() const { return SUCCEEDED(m_result) || m_result == RPC_E_CHANGED_MODE; }

void ReadEndpointId(IMMDevice* endpoint, wchar_t (&id)[kEndpointIdLength]) {
    id[0] = L'\0';
    LPWSTR text = nullptr;
    if (SUCCEEDED(endpoint->GetId(&text)) && text) CopyCut(text, id);
    // GetId allocates the string for the caller, who has to free it once the copy is made.
    if (text) Api().CoTaskMemFree(text);
}

bool ReadEndpointContainer(IMMDevice* endpoint, ContainerId& container) {
    container.known = false;
    ComPtr<IPropertyStore> store;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, store.Put())) || !store) return false;
    PropVariant value;  // cleared before the store goes
    // The type is checked before puuid is read, since the union holds something else for other
    // types and an endpoint may lack the property.
    if (FAILED(store->GetValue(kPkeyDeviceContainerId, value.Put())) || value.Get().vt != VT_CLSID ||
        !value.Get().puuid)
        return false;
    container.id = *value.Get().puuid;
    container.known = true;
    return true;
}

// Returns 0 also when the visitor ends the walk early, so callers learn of a match through
// context, not from the result.
int WalkEndpoints(EndpointVisitor visit, void* context) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = Api().CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidMMDeviceEnumerator,
                                        enumerator.PutVoid());
    if (FAILED(hr) || !enumerator) {
        DiagTraceError(static_cast<unsigned long>(FAILED(hr) ? hr : E_POINTER), "Core Audio: no device enumerator");
        return -1;
    }
    int listed = 0;
    const EDataFlow flows[2] = {eCapture, eRender};
    for (EDataFlow flow : flows) {
        ComPtr<IMMDeviceCollection> collection;
        UINT count = 0;
        // One direction failing is tolerated; only when listed stays 0 does the walk report
        // failure.
        if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.Put())) || !collection ||
            FAILED(collection->GetCount(&count)))
            continue;
        ++listed;
        for (UINT index = 0; index < count; ++index) {
            ComPtr<IMMDevice> item;
            if (FAILED(collection->Item(index, item.Put())) || !item) continue;
            // Lives for this one pass, so a visitor must copy what it wants to keep. An id, name
            // or container that cannot be read does not drop the endpoint.
            EndpointFacts facts;
            facts.capture = flow == eCapture;
            ReadEndpointId(item.Get(), facts.id);
            if (GetEndpointFriendlyName(item.Get(), facts.name) != 0) facts.name[0] = L'\0';
            ReadEndpointContainer(item.Get(), facts.container);
            if (!visit(context, item.Get(), facts)) return 0;
        }
    }
    return listed ? 0 : -1;
}

bool FindAudioEndpoint(const wchar_t* idOrName, EndpointFacts& facts) {
    if (!idOrName || !idOrName[0]) return false;
    // Outlives the walk, so the COM pointers inside WalkEndpoints are released before the
    // apartment closes.
    ApartmentForWork apartment;
    if (!apartment.Usable()) return false;
    Search search = {idOrName, &facts, false, false};
    if (WalkEndpoints(&Visit, &search) != 0) return false;
    // When this is false, facts has not been written, as Visit fills it only on a match.
    return search.byId || search.byName;
}

}  // namespace qm
