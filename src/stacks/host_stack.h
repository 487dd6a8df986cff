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
};

// Device events, called on the stack's reader thread with the stack's lock
// held. A stack never deletes its sink.
class IHostStackSink {
public:
    virtual void OnMuteOn() = 0;
    virtual void OnMuteOff() = 0;
    virtual void OnAnswer() = 0;
    virtual void OnHangUp() = 0;

protected:
    ~IHostStackSink() {}
};

class IHostHidStack {
public:
    // Stops the threads and waits for them; no sink call after it returns.
    // Must not run on the stack's own threads.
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
    virtual int GetMuteState() = 0;
};

}  // namespace QM

#endif  // QMHOST_STACKS_HOST_STACK_H
