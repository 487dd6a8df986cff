// Logitech speakerphones and ConferenceCams (USB vendor 0x046D), in two
// output styles: one bitmask report for product 0x084C, one report per
// indicator for every other product.
#ifndef QMHOST_STACKS_LOGITECH_H
#define QMHOST_STACKS_LOGITECH_H

#include "qmhost/hid.h"
#include "stacks/declared_layout.h"
#include "stacks/device_choice.h"
#include "stacks/host_stack.h"
#include "stacks/machinery.h"

namespace QM {

class CQMHostStackLogitech : public IHostHidStack {
public:
    CQMHostStackLogitech();
    ~CQMHostStackLogitech() override;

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
    void AfterStart() { MuteOff(); }
    void AddCallReports(unsigned work, CommandPlan& plan);
    void AddMuteReport(unsigned work, CommandPlan& plan);
    void CallRule(unsigned char flags, ReportOutcome& out);
    void MuteRule(unsigned char flags, ReportOutcome& out);
    void DeclaredRules(const unsigned char* report, int size, ReportOutcome& out);

    StackCore m_core;
    DeviceChoice m_choice;  // the client's audio device
    // The style of the chosen telephony interface; changes with both locks
    // held, so either guards a read.
    bool m_bitmaskLeds;
    // A telephony collection that does not declare the style's reports:
    // driven by its own layout.
    DeclaredLayout m_declared;
    // The separate style's Hold light was lit by a plan and not yet put
    // out (read by the release too, under the devices lock alone).
    std::atomic<bool> m_holdShown{false};
};

}  // namespace QM

#endif  // QMHOST_STACKS_LOGITECH_H
