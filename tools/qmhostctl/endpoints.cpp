// qmhostctl endpoints: the active capture endpoints as the library sees them,
// and the one that its Revolabs mute would act on.
#include <windows.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <stdio.h>
#include <wchar.h>

#include "support/endpoint_mute.h"
#include "support/owners.h"

namespace {

void PrintUtf8(const wchar_t* text) {
    char utf8[4 * qm::kEndpointNameLength];
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), nullptr, nullptr) == 0) {
        fputs("(name not convertible)", stdout);
        return;
    }
    fputs(utf8, stdout);
}

const char* MuteText(IMMDevice* endpoint) {
    qm::ComPtr<IAudioEndpointVolume> volume;
    if (FAILED(endpoint->Activate(qm::kIidAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.PutVoid())) || !volume) {
        return "no volume control";
    }
    BOOL muted = FALSE;
    if (FAILED(volume->GetMute(&muted))) return "mute unknown";
    return muted ? "muted" : "not muted";
}

// True when both endpoints carry the same system id.
bool SameEndpoint(IMMDevice* a, IMMDevice* b) {
    if (!a || !b) return false;
    LPWSTR idA = nullptr, idB = nullptr;
    bool same = SUCCEEDED(a->GetId(&idA)) && SUCCEEDED(b->GetId(&idB)) && idA && idB && wcscmp(idA, idB) == 0;
    CoTaskMemFree(idA);
    CoTaskMemFree(idB);
    return same;
}

int ListEndpoints() {
    printf("Core Audio: %s\n", qm::IsCoreAudioAvailable() ? "available" : "not available");
    qm::ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(qm::kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, qm::kIidMMDeviceEnumerator,
                                  enumerator.PutVoid());
    if (FAILED(hr) || !enumerator) {
        printf("no device enumerator (0x%08lX)\n", static_cast<unsigned long>(hr));
        return 1;
    }
    qm::ComPtr<IMMDeviceCollection> collection;
    UINT count = 0;
    hr = enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.Put());
    if (FAILED(hr) || !collection || FAILED(hr = collection->GetCount(&count))) {
        printf("no capture endpoint list (0x%08lX)\n", static_cast<unsigned long>(hr));
        return 1;
    }

    if (count == 0) {
        // The usual answer under Wine and on a machine without a microphone.
        printf("no capture endpoint: this machine has no active microphone or other audio input,\n"
               "so a Revolabs mute has no endpoint to act on\n");
        return 0;
    }

    qm::ComPtr<IMMDevice> match;
    qm::FindCaptureEndpoint(match.Put());

    printf("%u active capture endpoint(s); * marks the one a Revolabs mute acts on:\n", count);
    for (UINT i = 0; i < count; ++i) {
        qm::ComPtr<IMMDevice> endpoint;
        if (FAILED(collection->Item(i, endpoint.Put())) || !endpoint) {
            printf("    [%u] (not available)\n", i);
            continue;
        }
        wchar_t name[qm::kEndpointNameLength];
        int named = qm::GetEndpointFriendlyName(endpoint.Get(), name);
        printf("  %c [%u] ", SameEndpoint(endpoint.Get(), match.Get()) ? '*' : ' ', i);
        if (named == 0) {
            PrintUtf8(name);
        } else {
            fputs("(no friendly name)", stdout);
        }
        printf("  -- %s\n", MuteText(endpoint.Get()));
    }
    if (!match) printf("none would be muted: no name holds \"%s\"\n", qm::kEndpointMatchText);
    return 0;
}

}  // namespace

int Endpoints() {
    // The library needs the caller's apartment, as the client provides one.
    HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int result = ListEndpoints();
    if (SUCCEEDED(apartment)) CoUninitialize();
    return result;
}
