// The audio endpoints Core Audio lists, as a device choice needs them: each
// endpoint's id, friendly name and container id. Every COM object is made,
// used and released on the calling thread.
#ifndef QMHOST_SUPPORT_AUDIO_ENDPOINTS_H
#define QMHOST_SUPPORT_AUDIO_ENDPOINTS_H

#include <windows.h>

#include <stddef.h>

#include "hid/container_id.h"
#include "support/endpoint_mute.h"

struct IMMDevice;

namespace qm {

const size_t kEndpointIdLength = 256;  // wide characters, terminator included

struct EndpointFacts {
    bool capture;
    wchar_t id[kEndpointIdLength];      // empty when it cannot be had
    wchar_t name[kEndpointNameLength];  // empty when it cannot be had
    ContainerId container;
};

// The endpoint's id (cut to fit; empty on failure) and its container id
// from the property store.
void ReadEndpointId(IMMDevice* endpoint, wchar_t (&id)[kEndpointIdLength]);
bool ReadEndpointContainer(IMMDevice* endpoint, ContainerId& container);

// Calls visit for each active endpoint, capture ones first, until it returns
// false. -1 when neither list can be had. Needs a COM apartment.
typedef bool (*EndpointVisitor)(void* context, IMMDevice* endpoint, const EndpointFacts& facts);
int WalkEndpoints(EndpointVisitor visit, void* context);

// The active endpoint whose id is idOrName, else the first whose friendly
// name is idOrName (letter case aside). On any thread: an apartment is
// opened for the work where the thread has none, and closed after.
bool FindAudioEndpoint(const wchar_t* idOrName, EndpointFacts& facts);

// Opens the multithreaded apartment for one piece of work unless the thread
// is in an apartment already; closes only what it opened.
class ApartmentForWork {
public:
    ApartmentForWork();
    ~ApartmentForWork();
    ApartmentForWork(const ApartmentForWork&) = delete;
    ApartmentForWork& operator=(const ApartmentForWork&) = delete;
    bool Usable() const;

private:
    HRESULT m_result;
};

}  // namespace qm

#endif  // QMHOST_SUPPORT_AUDIO_ENDPOINTS_H
