// Any headset or speakerphone, of any vendor, that describes its call
// controls with the standard Telephony Device usages and its indicators with
// the LED page; report ids, bit positions and report lengths come from the
// device's own descriptor (TelephonyLayout).
#ifndef QMHOST_STACKS_TELEPHONY_H
#define QMHOST_STACKS_TELEPHONY_H

#include "hid/parser.h"
#include "qmhost/hid.h"
#include "stacks/device_choice.h"
#include "stacks/host_stack.h"
#include "stacks/machinery.h"
#include "stacks/telephony_layout.h"

namespace QM {

class CQMHostStackTelephony : public IHostHidStack {
public:
    CQMHostStackTelephony();
    ~CQMHostStackTelephony() override;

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
    unsigned CallActions() override;

private:
    friend struct StackMachinery;
    friend struct StackProbe;  // tests

    static const bool kReadsVendorDevice = false;
    static const bool kCommandsInApartment = false;
    static const unsigned kArrivalReplaces = ~0u;  // its arrival writes the state whole

    bool IsTelephony(const hid_device_info& info);
    void ChooseTelephony(unsigned short productId);
    void HandleReport(const unsigned char* report, int size, ReportOutcome& out);
    void Plan(unsigned work, CommandPlan& plan);
    bool Perform(const CommandStep& step);
    // Under the devices lock: the device let go of shows no call and no
    // mute; false when it did not take it.
    bool ShowReleased();
    // Under both locks: the controls of a device taken again are as the
    // commanded call shows them.
    void TakeControlsAsShown();
    // Under the state lock: the hook alone, as the call now commanded shows.
    void JudgeHookAsShown();
    bool ShowsOffHook(int callState) const;
    unsigned CallIndicators(int callState) const;
    void AfterStart();
    void Arrived() {}
    void Removed() {}
    DWORD PendingWorkMs() { return INFINITE; }
    void DoPendingWork() {}

    StackCore m_core;  // vendor 0: any vendor, and never a vendor interface
    DeviceChoice m_choice;  // the client's audio device

    // Bound apart from the HID family; outlives the layouts' preparsed data.
    qm::hid::Parser m_parser;
    // The layout of the interface the last telephony test passed, taken for
    // the device when it is chosen (enumerating thread only).
    TelephonyLayout m_candidate;
    unsigned short m_candidateVendor = 0;
    // The telephony interface's layout: swapped in under both locks; its
    // input decoded under the state lock, its output reports built under
    // the devices lock.
    TelephonyLayout m_layout;
    // Under the state lock: the controls' last reported states, one bit per
    // Control. Not lastButtons: a ringing call must not forget a hook
    // already off.
    unsigned char m_controls;
    // Under the state lock: the controls as the device last reported them;
    // differs from m_controls only in the hook a hold re-judged.
    unsigned char m_reported = 0;
    // Under both locks, with the layout: a held call keeps Off-Hook lit
    // (Jabra's devices, and any without a Hold light) rather than clearing
    // it for the Hold light.
    bool m_heldKeepsOffHook = true;
};

}  // namespace QM

#endif  // QMHOST_STACKS_TELEPHONY_H
