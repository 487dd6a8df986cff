// The interface between the host object and a device stack.
#ifndef QMHOST_STACKS_HOST_STACK_H
#define QMHOST_STACKS_HOST_STACK_H

namespace QM {

enum MuteState {
    MuteStateUnknown = 0,  // no mute state set since the stack was created
    MuteStateOn = 1,
    MuteStateOff = 2,
};

// Also the command codes of the stacks' command queues. 0 is "none recorded".
enum CallState {
    CallIdle = 1,
    CallActive = 2,
    CallRinging = 3,
    CallHeld = 4,
};

// What a device offers beyond answer, hang-up and mute: Query's bits.
enum CallActionBits : unsigned {
    kCanHold = 0x01,
    kCanRedial = 0x02,
};

// Device events, called on the stack's reader thread with no lock of the
// stack held, so a sink may call back into the stack, into another stack, or
// delete this one (the stack then ends its threads once the call returns).
// A stack never deletes its sink.
class IHostStackSink {
public:
    virtual void OnMuteOn() = 0;
    virtual void OnMuteOff() = 0;
    virtual void OnAnswer() = 0;
    virtual void OnHangUp() = 0;
    // The family's telephony interface was opened (a device arrived) or
    // closed (it went) while the stack ran; not called for what Start found.
    virtual void OnDeviceChanged(bool present) = 0;
    // The device asks for hold, resume or a redial (Flash, Hold, Redial).
    // The stack's call state does not change: the client commands it.
    virtual void OnHold() {}
    virtual void OnResume() {}
    virtual void OnRedial() {}

protected:
    ~IHostStackSink() {}
};

class IHostHidStack {
public:
    // Stops the threads and waits for them; no sink call after it returns.
    // On the stack's reader thread (from inside a sink call) it stops the
    // other threads and leaves the reader to end once the sink call returns.
    virtual ~IHostHidStack() {}
    virtual bool IsReady() = 0;
    // True when the stack's threads run, whether or not a device was found.
    virtual bool Start(IHostStackSink* sink) = 0;
    virtual void MuteOn() = 0;
    virtual void MuteOff() = 0;
    // Never wait for the device.
    virtual void SetCallIdle() = 0;
    virtual void SetCallActive() = 0;
    virtual void SetCallRinging() = 0;
    virtual void SetCallHeld() = 0;
    virtual int GetMuteState() = 0;
    // True while the family's telephony interface is open.
    virtual bool HasDevice() = 0;
    // The audio device the client uses: an endpoint id or friendly name,
    // copied; null or empty: none. Before Start it rules Start's choice;
    // while running the stack takes the device it names at once.
    virtual void SetAudioDevice(const wchar_t* idOrName) = 0;
    // True while the interface open is the one that choice took.
    virtual bool HoldsChosenDevice() = 0;
    // CallActionBits of the device held; 0 with none.
    virtual unsigned CallActions() = 0;
};

}  // namespace QM

#endif  // QMHOST_STACKS_HOST_STACK_H
