// qmhostctl endpoints: the active capture endpoints as the library sees them,
// and the one that its Revolabs mute would act on.
#include <windows.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <stdio.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "hid/container_id.h"
#include "hid/parser.h"
#include "qmhost/hid.h"
#include "stacks/device_choice.h"
#include "stacks/families.h"
#include "stacks/telephony_layout.h"
#include "support/audio_endpoints.h"
#include "support/endpoint_mute.h"
#include "support/owners.h"
#include "text.h"

namespace {

// The name goes through "%s" and not as the format itself, so a percent sign in a device name
// prints as it is.
void PrintUtf8(const wchar_t* text) { Print("%s", Utf8(text).c_str()); }

// Only reads the state and returns fixed strings, so the caller frees nothing. The endpoint must
// not be null. A failed activation and a failed read give different texts, so neither passes for
// "not muted".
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
    // Ids are compared because two lookups of one endpoint may give different pointers. Both ids
    // start null and CoTaskMemFree accepts null, so the two frees below hold even when the first
    // GetId fails and the second is skipped.
    bool same = SUCCEEDED(a->GetId(&idA)) && SUCCEEDED(b->GetId(&idB)) && idA && idB && wcscmp(idA, idB) == 0;
    CoTaskMemFree(idA);
    CoTaskMemFree(idB);
    return same;
}

// Returns the command's exit code: 1 when the enumerator or the list cannot be had, 0 otherwise,
// an empty list included. COM must already be initialized on this thread.
int ListEndpoints() {
    Print("Core Audio: %s\n", qm::IsCoreAudioAvailable() ? "available" : "not available");
    qm::ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(qm::kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, qm::kIidMMDeviceEnumerator,
                                  enumerator.PutVoid());
    if (FAILED(hr) || !enumerator) {
        Print("no device enumerator (0x%08lX)\n", static_cast<unsigned long>(hr));
        return 1;
    }
    qm::ComPtr<IMMDeviceCollection> collection;
    UINT count = 0;
    hr = enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.Put());
    // The assignment inside the condition makes the message below show GetCount's own error when
    // that is the call that failed.
    if (FAILED(hr) || !collection || FAILED(hr = collection->GetCount(&count))) {
        Print("no capture endpoint list (0x%08lX)\n", static_cast<unsigned long>(hr));
        return 1;
    }

    if (count == 0) {
        // The usual answer under Wine and on a machine without a microphone.
        Print("no capture endpoint: this machine has no active microphone or other audio input,\n"
               "so a Revolabs mute has no endpoint to act on\n");
        return 0;
    }

    // Stays empty when nothing matches. SameEndpoint then answers false for every row, so no star
    // is printed, and the line after the loop says why.
    qm::ComPtr<IMMDevice> match;
    qm::FindCaptureEndpoint(match.Put());

    Print("%u active capture endpoint(s); * marks the one a Revolabs mute acts on:\n", count);
    for (UINT i = 0; i < count; ++i) {
        qm::ComPtr<IMMDevice> endpoint;
        // An endpoint that cannot be fetched still gets its row, so the numbers keep matching the
        // collection's indexes and the count above.
        if (FAILED(collection->Item(i, endpoint.Put())) || !endpoint) {
            Print("    [%u] (not available)\n", i);
            continue;
        }
        wchar_t name[qm::kEndpointNameLength];
        // A result of 0 means that the name was filled in; the buffer has no initial value, so it
        // is printed only then.
        int named = qm::GetEndpointFriendlyName(endpoint.Get(), name);
        Print("  %c [%u] ", SameEndpoint(endpoint.Get(), match.Get()) ? '*' : ' ', i);
        if (named == 0) {
            PrintUtf8(name);
        } else {
            Print("(no friendly name)");
        }
        Print("  -- %s\n", MuteText(endpoint.Get()));
    }
    if (!match) Print("none would be muted: no name holds \"%s\"\n", qm::kEndpointMatchText);
    return 0;
}

// A family's telephony test, as its stack applies it.
bool IsTelephony(const QM::FamilyInfo& f, const hid_device_info& d, const qm::hid::Parser& parser) {
    // The path is needed later, to read container ids and to print the choice, so an interface
    // without one is never a candidate.
    if (d.usage_page != 0x000B || !d.path) return false;
    // A vendor id of 0 in the family table means any vendor.
    if (f.vendorId && d.vendor_id != f.vendorId) return false;
    // The rules differ in what they look at. An interface with usage 0001 and two-byte input
    // reports passes the two-byte rule, fails the headset rule, and under the remaining rule still
    // needs a layout that can be read from its descriptor.
    if (f.telephonyRule == QM::kRuleTwoByteInput) return d.input_report_length == 2;
    if (f.telephonyRule == QM::kRuleHeadsetUsage) return d.usage == 0x0005;
    // Without a bound parser no layout can be read, so families under this last rule get no
    // candidates at all.
    if ((d.usage != 0x0005 && d.usage != 0x0001) || !parser.Bound()) return false;
    QM::TelephonyLayout layout;
    return layout.Read(parser, d.path);
}

// Callback for WalkEndpoints: the context must be the vector that ListChoices passes in. Each
// endpoint's facts are appended as a copy.
bool Collect(void* context, IMMDevice*, const qm::EndpointFacts& facts) {
    static_cast<std::vector<qm::EndpointFacts>*>(context)->push_back(facts);
    return true;
}

// Every active endpoint and, for each stack, the interface its device choice
// would take were the client to name that endpoint (no stack is started).
void ListChoices() {
    std::vector<qm::EndpointFacts> endpoints;
    if (qm::WalkEndpoints(&Collect, &endpoints) != 0) {
        Print("\nno endpoint list: no device choice can be shown\n");
        return;
    }
    qm::hid::Parser parser;
    parser.Bind();
    // The candidates below point into this list, and so do the paths taken from them, so it is
    // freed only after the last line that prints one. Every return from here on has to free it.
    hid_device_info* list = hid_enumerate(0, 0);
    std::vector<const hid_device_info*> candidates[QM::kFamilyCount];
    for (const hid_device_info* d = list; d; d = d->next) {
        // No break after a match: one interface can be a candidate for several families.
        for (int f = 0; f < QM::kFamilyCount; ++f) {
            if (IsTelephony(QM::kFamilies[f], *d, parser)) candidates[f].push_back(d);
        }
    }
    if (endpoints.empty()) {
        Print("\nno active endpoint (capture or render): no device choice to show\n");
        hid_free_enumeration(list);
        return;
    }
    Print("\n%u active endpoint(s) and the interface each stack would take for it:\n",
          static_cast<unsigned>(endpoints.size()));
    for (const qm::EndpointFacts& e : endpoints) {
        char container[40];
        qm::FormatContainerId(e.container, container);
        Print("  [%s] ", e.capture ? "capture" : "render");
        PrintUtf8(e.name[0] ? e.name : L"(no friendly name)");
        Print("\n    id ");
        PrintUtf8(e.id[0] ? e.id : L"(none)");
        Print("\n    container id %s\n", container);
        for (int f = 0; f < QM::kFamilyCount; ++f) {
            std::vector<const char*> paths;
            for (const hid_device_info* d : candidates[f]) paths.push_back(d->path);
            // Paths, ids and candidates run in parallel, so index i means the same interface in
            // all three. With no paths the read is skipped and the choice is made over zero
            // candidates.
            std::vector<qm::ContainerId> ids(paths.size());
            if (!paths.empty()) qm::hid::ReadContainerIds(paths.data(), static_cast<int>(paths.size()), ids.data());
            // Filled by hand from the walk's facts, as though the client had named this endpoint
            // by its id and it had been found.
            QM::ChosenEndpoint chosen;
            chosen.text = e.id;
            chosen.found = true;
            chosen.facts = e;
            const QM::ChoiceOutcome outcome =
                QM::ChooseByEndpoint(nullptr, candidates[f].data(), ids.data(), static_cast<int>(paths.size()), chosen);
            // A negative index means that nothing was chosen; otherwise it is a position in this
            // family's candidates.
            if (outcome.index < 0) {
                Print("    %s: none (no interface of the family)\n", QM::kFamilies[f].name);
            } else {
                Print("    %s: %s (%s)\n", QM::kFamilies[f].name, candidates[f][outcome.index]->path,
                       QM::RuleName(outcome.rule));
            }
        }
    }
    hid_free_enumeration(list);
}

}  // namespace

// The exit code comes from the first listing alone. The device choices are printed even when that
// listing failed.
int Endpoints() {
    // The library needs the caller's apartment, as the client provides one.
    HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int result = ListEndpoints();
    ListChoices();
    // Only a successful CoInitializeEx may be balanced. The COM pointers are locals of the two
    // functions above, so they are released before the apartment closes.
    if (SUCCEEDED(apartment)) CoUninitialize();
    return result;
}
