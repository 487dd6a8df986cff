// Jabra speakerphones (USB vendor 0x0B0E).
#ifndef QMHOST_STACKS_JABRA_H
#define QMHOST_STACKS_JABRA_H

#include "qmhost/hid.h"
#include "stacks/declared_layout.h"
#include "stacks/device_choice.h"
#include "stacks/host_stack.h"
#include "stacks/machinery.h"

namespace QM {

class CQMHostStackJabra : public IHostHidStack {
public:
    CQMHostStackJabra();
    ~CQMHostStackJabra() override;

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
    void Arrived() {}
    void Removed() {}
    DWORD PendingWorkMs() { return INFINITE; }
    void DoPendingWork() {}
    void AfterStart() {}
    void Button(unsigned char button, ReportOutcome& out);
    void HeldHangUp(unsigned char button, ReportOutcome& out);
    void DeclaredButtons(const unsigned char* report, int size, ReportOutcome& out);

    StackCore m_core;
    DeviceChoice m_choice;  // the client's audio device
    // A telephony collection that does not declare report 02 (the SPEAK
    // 510's 03): driven by its own layout.
    DeclaredLayout m_declared;
    // Under the state lock: the active call commanded is a held one
    // resumed, shown at once (no ring on the way, the mute kept).
    bool m_resuming = false;
};

}  // namespace QM

#endif  // QMHOST_STACKS_JABRA_H
