// The mute of the Revolabs device's audio capture endpoint, through COM and
// the Core Audio endpoint interfaces. Nothing lasts from one call to the
// next; every COM object is made, used and released on the calling thread.
#ifndef QMHOST_SUPPORT_ENDPOINT_MUTE_H
#define QMHOST_SUPPORT_ENDPOINT_MUTE_H

#include <windows.h>

#include <stddef.h>

struct IMMDevice;

namespace qm {

struct ContainerId;

const size_t kEndpointNameLength = 260;   // wide characters, terminator included
const size_t kEndpointNameUtf8Size = 128; // bytes, terminator included
extern const wchar_t kDeviceNotAvailable[];  // "<Device not available>"
extern const char kEndpointMatchText[];      // "Revolabs", case-sensitive

extern const CLSID kClsidMMDeviceEnumerator;
extern const IID kIidMMDeviceEnumerator;
extern const IID kIidAudioEndpointVolume;

// Mutes or unmutes the active capture endpoint in `container` (the device's,
// when known: then no other) or, without a known container, the first whose
// name holds "Revolabs".
// Needs a COM apartment on the calling thread; without one, or without such
// an endpoint, nothing changes. Nothing is reported.
void SetCaptureEndpointMute(bool mute, const ContainerId* container = nullptr);

// True when the system offers the Core Audio device enumerator. Leaves the
// thread's COM state as it found it. False before Windows Vista SP1.
bool IsCoreAudioAvailable();

// 0 when the walk ran: *endpoint (null on entry) then holds the match (by
// container first, as above), whose reference the caller owns, or stays
// null. -1 when the enumerator, the endpoint list or its count cannot be
// had. Opens no apartment.
int FindCaptureEndpoint(IMMDevice** endpoint, const ContainerId* container = nullptr);

// 0 with the endpoint's friendly name (cut to fit) in name; -1 when there is
// none, with "<Device not available>" in name, except when the property
// store cannot be opened (name untouched). A present but null string gives
// "<Device not available>" and 0.
int GetEndpointFriendlyName(IMMDevice* endpoint, wchar_t (&name)[kEndpointNameLength]);

// 0 when SetMute succeeded on the endpoint's volume; -1 for a null endpoint,
// a volume that cannot be activated, or a failed SetMute.
int SetEndpointMute(IMMDevice* endpoint, bool mute);

}  // namespace qm

#endif  // QMHOST_SUPPORT_ENDPOINT_MUTE_H
