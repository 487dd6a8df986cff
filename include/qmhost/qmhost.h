// qmhost: USB speakerphones as call-control devices for a conferencing client.
//
// The client creates a host object with CreateQMHost, selects the stack that
// drives its device family with SelectStack, and passes its call state and
// microphone mute with Control. Device buttons come back through the client's
// IQMHostCallback, on the library's reader thread.
//
// Callback rules. The library holds none of its locks while a callback runs,
// so a callback may take the client's own locks, and may call anything on
// any host object: Control, Query and IsReady; SelectStack and DestroyQMHost
// of its own host too (the old stack's threads end once the callback
// returns; no callback of the old stack or the destroyed host follows).
// After DestroyQMHost from inside a callback the library's reader thread is
// still returning from it; that thread keeps the DLL loaded until it has
// left the library's code, so a FreeLibrary meanwhile is safe. A callback
// must not wait for another thread that
// is itself inside SelectStack or DestroyQMHost on the host the callback
// came from (that call waits for this callback to end).
//
// No call waits on a device. Control and Query return at once: the call
// state and mute are the ones last set from that moment (Query answers
// them, and a button pressed right after is judged against them), and the
// stack's own thread brings the device to them, a newer setting replacing
// what is not yet written. A Revolabs mute reaches the microphone from any
// thread, whatever its COM apartment. SelectStack and DestroyQMHost wait at
// most for the one report being written (about 1 s on a device that takes
// none). A Control made inside a callback goes out with the indicator that
// follows the callback.
//
// This header is shared with clients built by Visual C++: the order of the
// virtual operations below is the binary interface and must not change.
#ifndef QMHOST_QMHOST_H
#define QMHOST_QMHOST_H

#ifndef QMHOST_CALL
#  if defined(_WIN32) && !defined(_WIN64)
#    define QMHOST_CALL __cdecl
#  else
#    define QMHOST_CALL
#  endif
#endif

// Item codes: the first argument of Control, Query and OnStatusChanged. The
// value that goes with an item is one byte, passed by pointer.
enum QMHostItem {
    // Non-zero: muted; the library itself sends 1 and 0. Query right after
    // SelectStack: false for Jabra (no mute known until the client sets
    // one), 0 for Logitech, Revolabs and the telephony stack (they start
    // live).
    HostItemMute = 0,
    HostItemCallState = 1,  // one of QMHostCall; accepted by Control only
    // Query: 1 while the stack holds its family's device (its telephony
    // interface) open, 0 while it does not. Control with 1 asks for
    // OnStatusChanged(HostItemDevice, 1 or 0) on every arrival and removal
    // from then on, across stack switches; 0 stops them. None comes for the
    // device a stack finds as SelectStack starts it, nor a 0 when
    // SelectStack moves to a stack that finds none: presence tracked from
    // the callbacks alone goes stale, so Query after each SelectStack.
    HostItemDevice = 2,
    // The audio device the client uses, so that the stack takes the HID
    // device tied to it. For this item only, value points to a
    // null-terminated UTF-16 string (at most 1,023 characters before the
    // terminator; a longer one is ignored), copied before Control returns:
    // the endpoint's id as IMMDevice::GetId gives it or, failing that, its
    // friendly name. A null
    // value or an empty string goes back to the rule without a choice (the
    // family's last interface). Kept across SelectStack, given before or
    // after it; applies from the next device choice on, and for a running
    // stack as soon as the stack's own thread has looked the endpoint up in
    // Core Audio: usually well within a second, up to about 2 s on a busy
    // system (Wine's audio stack was seen to take 1.7 s). Meanwhile the
    // device in use stays (HostItemDevice answers for it) and
    // Query(HostItemAudioDevice) answers 0. Then the stack drops the device
    // it has and takes the chosen one,
    // brought to the call state and mute as on an arrival: with
    // HostItemDevice reports on, OnStatusChanged(HostItemDevice, 0) for the
    // device dropped, then 1 for the one taken. The stack takes the
    // interface in the endpoint's container, else the one whose product
    // string appears in the endpoint's friendly name (letter case ignored;
    // of several that appear, the longest, the last among equals), else the
    // last; while a device so chosen is away it takes no other of its
    // family. A device the stack lets go while it still holds it (this
    // item, SelectStack, DestroyQMHost) is shown idle once (no ring,
    // on-hook, mute off; a Revolabs device: no report, its microphone as it
    // is) and is written nothing more; a device that is gone gets nothing.
    // Query:
    // 1 while the device in use is the one the item chose, 0 otherwise
    // (always 0 without a choice). Older libraries ignore the item.
    HostItemAudioDevice = 3,
    // Control with 1 asks for the hold, resume and redial actions of
    // OnCallAction from then on, given before or after SelectStack and kept
    // across stack switches; 0 stops them.
    // Without it no device button gives them (a client built before them
    // may take any action but answer as a hang-up). Query: what the device
    // in use offers, a bit mask of QMHostCallActions; 0 with no device.
    // Older libraries ignore the item.
    HostItemCallActions = 4,
};

// The bits of Query(HostItemCallActions).
enum QMHostCallActions {
    HostCanHold = 0x01,    // it shows a held call, or has Flash or a Hold button
    HostCanRedial = 0x02,  // it has a Redial button
};

// Call values: the value byte of HostItemCallState.
enum QMHostCall {
    HostCallRinging = 0,
    HostCallActive = 1,
    HostCallIdle = 2,
    // The call is on hold: the device shows its Hold light where it has
    // one, no ring, and the mute as in the active call; HostCallActive
    // resumes it. Older libraries ignore the value.
    HostCallHeld = 3,
};

// Action codes: the first argument of OnCallAction.
enum QMHostAction {
    HostActionAnswer = 0,
    HostActionHangUp = 1,
    // Only after Control(HostItemCallActions, 1). Each is a request, once
    // per press: the call state stays what the client commands until it
    // commands another.
    HostActionHold = 2,    // Flash or Hold pressed in an active call
    HostActionResume = 3,  // Flash or Hold pressed in a held call
    HostActionRedial = 4,  // Redial pressed with no call
};

// Stack identifiers, compared exactly (letter case included).
static const char kStackIdLogitech[] = "27E348E34651450BACF17103E68154C5";
static const char kStackIdRevolabs[] = "27E348E34651450BACF17103E68154C4";
static const char kStackIdJabra[] = "27E348E34651450BACF17103E68154C6";
// Any vendor's headset or speakerphone with the standard HID telephony usages.
static const char kStackIdTelephony[] = "27E348E34651450BACF17103E68154C7";

// Implemented by the client. The library calls these two slots only, on its
// reader thread with no library lock held (see the callback rules above); it
// never deletes the object, which must outlive the host.
class IQMHostCallback {
public:
    // action: QMHostAction; reserved: always 0.
    virtual void OnCallAction(int action, int reserved) = 0;
    // value points at the item's byte and is valid only during the call.
    virtual void OnStatusChanged(int item, const unsigned char* value) = 0;

protected:
    ~IQMHostCallback() {}
};

// Implemented by the library, handed out by CreateQMHost.
class IQMHost {
public:
    // Deletes the current stack and starts the one stackId names. False when
    // stackId is the current identifier, names no stack, or its start failed.
    // The supported-device list names five devices; a device of no row (a
    // Jabra SPEAK 510, any headset) is reached through its vendor's family
    // stack, which drives the family's devices by the reports they declare,
    // or through kStackIdTelephony, which drives any vendor's device by the
    // standard HID telephony usages.
    virtual bool SelectStack(const char* stackId) = 0;
    virtual void Reserved(int, int) = 0;
    // item: QMHostItem. Ignored without a stack or with a null value
    // (HostItemDevice, HostItemAudioDevice and HostItemCallActions: see
    // them).
    virtual void Control(int item, const unsigned char* value) = 0;
    // HostItemMute, HostItemDevice, HostItemAudioDevice and
    // HostItemCallActions are answered;
    // false (no stack, no mute known yet, another item) leaves *value
    // untouched.
    virtual bool Query(int item, unsigned char* value) = 0;
    // True while a stack is in place.
    virtual bool IsReady() = 0;
    // Last: GCC gives a virtual destructor two slots and Visual C++ one. Clients
    // release the object with DestroyQMHost, never with delete.
    virtual ~IQMHost() {}
};

// One row of the supported-device list: 2,048 bytes, read in place.
struct SupportHidDevice {
    char deviceName[1024];
    char stackId[1024];
};

#ifdef __cplusplus
static_assert(sizeof(SupportHidDevice) == 2048, "SupportHidDevice is 2,048 bytes");
#endif

extern "C" {

// Null for a null callback or when no memory is left.
IQMHost* QMHOST_CALL CreateQMHost(IQMHostCallback* callback);
// Deletes the host and its stack; null is ignored. No callback comes after it.
void QMHOST_CALL DestroyQMHost(IQMHost* host);

// The five supported devices: static storage, the same address every call.
void QMHOST_CALL QMHost_GetSupportHidDeviceList(SupportHidDevice** list, int* count);
// Stores 1 (use the client's echo cancellation) or 0; a null name gives 1.
void QMHOST_CALL QMHost_GetRecommendAecOption(const char* firstName, const char* secondName,
                                              unsigned char* aecOption);
// False for a null or unknown name.
bool QMHOST_CALL QMHost_NeedControlSpeakerVolume(const char* deviceName);
// False for a null or unknown name.
bool QMHOST_CALL QMHost_IsCaptureCardCamera(const char* cameraName);

}  // extern "C"

// Types for clients that bind the exports at run time.
typedef IQMHost*(QMHOST_CALL* PFN_CreateQMHost)(IQMHostCallback*);
typedef void(QMHOST_CALL* PFN_DestroyQMHost)(IQMHost*);
typedef void(QMHOST_CALL* PFN_QMHost_GetSupportHidDeviceList)(SupportHidDevice**, int*);
typedef void(QMHOST_CALL* PFN_QMHost_GetRecommendAecOption)(const char*, const char*, unsigned char*);
typedef bool(QMHOST_CALL* PFN_QMHost_NeedControlSpeakerVolume)(const char*);
typedef bool(QMHOST_CALL* PFN_QMHost_IsCaptureCardCamera)(const char*);

#endif  // QMHOST_QMHOST_H
