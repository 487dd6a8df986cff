/*
 * Finds the active audio capture endpoint that belongs to a device and sets its mute through Core
 * Audio. SetCaptureEndpointMute runs the steps in order: test that Core Audio is there, walk the
 * endpoints for a match, then set the mute on the one found. The availability test and the walk
 * each make an enumerator of their own, and COM references are held by scoped owners, so no state
 * is shared between steps. Outcomes end up in the diagnostic trace, not with the caller.
 */
#include "support/endpoint_mute.h"

#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <propsys.h>
#include <string.h>

#include "support/audio_endpoints.h"
#include "support/diag_trace.h"
#include "support/owners.h"
#include "support/platform.h"

namespace qm {

const wchar_t kDeviceNotAvailable[] = L"<Device not available>";
const char kEndpointMatchText[] = "Revolabs";

const CLSID kClsidMMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kIidMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID kIidAudioEndpointVolume = {0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};

namespace {

const PROPERTYKEY kPkeyDeviceFriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// 284 bytes on Windows (a 2-byte WCHAR).
static_assert(sizeof(OSVERSIONINFOEXW) == 5 * sizeof(DWORD) + 128 * sizeof(WCHAR) + 3 * sizeof(WORD) + 2,
              "the version record the system expects");

// A success that yields no object is turned into E_POINTER, so callers need only test the HRESULT
// before they use the pointer.
HRESULT CreateEnumerator(ComPtr<IMMDeviceEnumerator>& enumerator) {
    HRESULT hr = Api().CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidMMDeviceEnumerator,
                                        enumerator.PutVoid());
    if (SUCCEEDED(hr) && !enumerator) hr = E_POINTER;
    if (FAILED(hr)) DiagTraceError(static_cast<unsigned long>(hr), "Core Audio: no device enumerator");
    return hr;
}

// Stops at index 259 at the latest, which keeps the last place for the terminator: a name of 300
// characters keeps its first 259.
void CopyName(const wchar_t* text, wchar_t (&name)[kEndpointNameLength]) {
    size_t i = 0;
    for (; i + 1 < kEndpointNameLength && text[i]; ++i) name[i] = text[i];
    name[i] = L'\0';
}

}  // namespace

void SetCaptureEndpointMute(bool mute, const ContainerId* container) {
    if (!IsCoreAudioAvailable()) return;
    ComPtr<IMMDevice> endpoint;
    int found = FindCaptureEndpoint(endpoint.Put(), container);
    int result = found == 0 ? SetEndpointMute(endpoint.Get(), mute) : -1;
    // A walk that ran but matched nothing gives found == 0 with a null endpoint, and
    // SetEndpointMute then returns -1. The endpoint is therefore tested before the result, or "no
    // endpoint" would be traced as "failed".
    DiagTrace("capture endpoint %s: %s", mute ? "mute" : "unmute",
              found != 0 ? "no endpoint list" : !endpoint ? "no endpoint holds the name" : result == 0 ? "done" : "failed");
}

bool IsCoreAudioAvailable() {
    OSVERSIONINFOEXW version;
    memset(&version, 0, sizeof(version));
    // GetVersionExW tells from this size that the extended record, with its service pack fields,
    // is wanted; it must be set before the call.
    version.dwOSVersionInfoSize = sizeof(version);
    // If the query fails, the version is not judged and the enumerator alone decides.
    if (Api().GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) {
        // Version 5.1 gives 51 and is refused; 6.0 gives 60 and needs a service pack; 6.1 gives 61
        // and passes with or without one.
        DWORD v = version.dwMajorVersion * 10 + version.dwMinorVersion;
        // Core Audio came with Vista; its first release is passed over.
        if (v < 60) return false;
        if (v == 60 && version.wServicePackMajor == 0) return false;
    }

    // In the MTA already this fails with RPC_E_CHANGED_MODE: the test then
    // runs there and must not uninitialise what the client opened.
    HRESULT apartment = Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool available;
    {
        ComPtr<IMMDeviceEnumerator> enumerator;
        available = SUCCEEDED(CreateEnumerator(enumerator));
    }  // released inside the apartment
    // S_FALSE, for an apartment already open on this thread, counts as success too and needs its
    // own CoUninitialize.
    if (SUCCEEDED(apartment)) Api().CoUninitialize();
    return available;
}

int FindCaptureEndpoint(IMMDevice** endpoint, const ContainerId* container) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(CreateEnumerator(enumerator))) return -1;
    ComPtr<IMMDeviceCollection> collection;
    if (FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.Put())) || !collection) {
        return -1;
    }
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) return -1;

    // The first endpoint matched by name is only a fallback while a known container is looked for:
    // if endpoint 0 matches by name and endpoint 2 by container, endpoint 2 is returned.
    ComPtr<IMMDevice> byName;
    for (UINT index = 0; index < count; ++index) {
        ComPtr<IMMDevice> item;
        // An endpoint that cannot be had is passed over; the walk goes on with the next.
        if (FAILED(collection->Item(index, item.Put()))) continue;
        if (container && container->known) {
            ContainerId its;
            if (item && ReadEndpointContainer(item.Get(), its) && SameContainer(its, *container)) {
                DiagTrace("capture endpoint %u is in the device's container", index);
                *endpoint = item.Release();
                return 0;
            }
        }
        // With a name match in hand, later endpoints are tested for their container only.
        if (byName) continue;
        wchar_t name[kEndpointNameLength];
        if (GetEndpointFriendlyName(item.Get(), name) != 0) continue;
        // A name whose UTF-8 form does not fit fails here and is never matched.
        char utf8[kEndpointNameUtf8Size];
        // The length -1 makes the conversion include the terminator, which strstr relies on.
        if (WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof(utf8), nullptr, nullptr) == 0) continue;
        if (strstr(utf8, kEndpointMatchText)) {
            byName = std::move(item);
            // Without a container to look for, the first name ends the walk.
            if (!container || !container->known) break;
        }
    }
    if (byName && container && container->known) DiagTrace("no capture endpoint in the device's container: by its name");
    *endpoint = byName.Release();
    return 0;
}

int GetEndpointFriendlyName(IMMDevice* endpoint, wchar_t (&name)[kEndpointNameLength]) {
    if (!endpoint) {
        CopyName(kDeviceNotAvailable, name);
        return -1;
    }
    ComPtr<IPropertyStore> store;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, store.Put())) || !store) return -1;

    PropVariant value;  // cleared before the store goes
    const wchar_t* text = kDeviceNotAvailable;
    int result = -1;
    if (SUCCEEDED(store->GetValue(kPkeyDeviceFriendlyName, value.Put())) && value.Get().vt == VT_LPWSTR) {
        result = 0;
        if (value.Get().pwszVal) text = value.Get().pwszVal;
    }
    // The text may point into the property value, so it is copied out before that value is cleared
    // on return.
    CopyName(text, name);
    return result;
}

int SetEndpointMute(IMMDevice* endpoint, bool mute) {
    if (!endpoint) return -1;
    ComPtr<IAudioEndpointVolume> volume;
    if (FAILED(endpoint->Activate(kIidAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.PutVoid())) || !volume) {
        return -1;
    }
    // SetMute answers S_FALSE when the endpoint is already in the wanted state; FAILED lets that
    // through, so repeating a mute still returns 0.
    if (FAILED(volume->SetMute(mute ? TRUE : FALSE, nullptr))) return -1;
    return 0;
}

}  // namespace qm
