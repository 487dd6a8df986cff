// Revolabs devices (USB vendor 0x2ABF): buttons and mute read from two HID
// interfaces; the client's mute goes to the device's audio capture endpoint,
// not over HID. Nothing is ever written to the device: the command thread,
// in the multithreaded apartment, does the endpoint's work.
#ifndef QMHOST_STACKS_REVOLABS_H
#define QMHOST_STACKS_REVOLABS_H

#include "qmhost/hid.h"
#include "stacks/device_choice.h"
#include "stacks/host_stack.h"
#include "stacks/machinery.h"

namespace QM {

class CQMHostStackRevolabs : public IHostHidStack {
public:
    CQMHostStackRevolabs();
    ~CQMHostStackRevolabs() override;

    bool IsReady() override;
    bool Start(IHostStackSink* sink) override;
    void MuteOn() override;
    void MuteOff() override;
    void SetCallIdle() override;
    void SetCallActive() override;
    void SetCallRinging() override;
    void SetCallHeld() override;
    int GetMuteState() override;
    bool HasDevice() override;
    void SetAudioDevice(const wchar_t* idOrName) override;
    bool HoldsChosenDevice() override;
    // Its device is written nothing: it offers nothing past its buttons.
    unsigned CallActions() override { return 0; }

private:
    friend struct StackMachinery;
    friend struct StackProbe;  // tests

    static const bool kReadsVendorDevice = true;
    static const bool kCommandsInApartment = true;
    // Its arrival is a look for the endpoint, which may find none: the
    // client's mute steps stay.
    static const unsigned kArrivalReplaces = kWorkArrival;

    bool IsTelephony(const hid_device_info& info);
    void ChooseTelephony(unsigned short) {}
    void HandleReport(const unsigned char* report, int size, ReportOutcome& out);
    void Plan(unsigned work, CommandPlan& plan);
    bool Perform(const CommandStep& step);
    // No HID report shows a call: its endpoint is left as it is.
    bool ShowReleased() { return true; }
    void TakeControlsAsShown() { m_core.lastButtons = 0; }
    void AfterStart() { MuteOff(); }
    void Arrived();
    void Removed();
    DWORD PendingWorkMs();
    void DoPendingWork();
    void SetCallState(int callState);

    StackCore m_core;
    DeviceChoice m_choice;  // the client's audio device
    // Tries left to find the capture endpoint of a device that arrived:
    // set by the reader, spent by the command thread, under the state lock.
    int m_endpointTries;
};

}  // namespace QM

#endif  // QMHOST_STACKS_REVOLABS_H
