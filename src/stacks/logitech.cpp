#include "stacks/logitech.h"

#include "stacks/families.h"
#include "stacks/report_reasons.h"
#include "stacks/stacks.h"

namespace QM {
namespace {

const int kLogitechVendorId = FamilyOf(kFamilyLogitech).vendorId;
const unsigned short kBitmaskProductId = kLogitechBitmaskProduct;

// Bitmask style: report 0x31 carries all three indicators at once.
const unsigned char kReportIndicators = 0x31;
const unsigned char kBitMuted = 0x01;
const unsigned char kBitCallActive = 0x02;
const unsigned char kBitRinging = 0x04;

// Separate style: one report per indicator, named after its HID LED usage.
const unsigned char kReportMute = 0x09;
const unsigned char kReportOffHook = 0x17;
const unsigned char kReportRing = 0x18;
const unsigned char kReportHold = 0x20;
const unsigned char kOn = 0x01;
const unsigned char kOff = 0x00;

// Input report 0x08: a flag byte, tested as masks.
const unsigned char kInputReportId = 0x08;
const unsigned char kFlagsHangUp = 0x82;   // bitmask style
const unsigned char kFlagsAnswer = 0x03;   // bitmask style
const unsigned char kFlagsHook = 0x03;     // separate style: bits compared with the last report
const unsigned char kFlagOffHook = 0x01;   // separate style
const unsigned char kFlagMute = 0x10;

// Each style's report for one indicator alone.
const DescribedIndicator kDescribedBitmask[] = {
    {kIndicatorMute, {kReportIndicators, kBitMuted}, 2},
    {kIndicatorOffHook, {kReportIndicators, kBitCallActive}, 2},
    {kIndicatorRing, {kReportIndicators, kBitRinging}, 2},
};
const DescribedIndicator kDescribedSeparate[] = {
    {kIndicatorMute, {kReportMute, kOn}, 2},
    {kIndicatorOffHook, {kReportOffHook, kOn}, 2},
    {kIndicatorRing, {kReportRing, kOn}, 2},
};
const DescribedIndicator kDescribedHold = {kIndicatorHold, {kReportHold, kOn}, 2};

}  // namespace

CQMHostStackLogitech::CQMHostStackLogitech() : m_core(kLogitechVendorId), m_bitmaskLeds(false) {}

CQMHostStackLogitech::~CQMHostStackLogitech() { StackMachinery::Stop(*this); }

bool CQMHostStackLogitech::IsReady() { return true; }

bool CQMHostStackLogitech::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

bool CQMHostStackLogitech::IsTelephony(const hid_device_info& info) {
    if (info.usage != kUsageHeadset) {
        qm::DiagTrace("stack %p: passes over %s: usage %04X is not Headset (0005)", static_cast<void*>(this),
                      info.path, info.usage);
        return false;
    }
    m_declared.ReadCandidate(info.path);
    return true;
}

// The last telephony interface gives the style as well as the device; with
// both locks held.
void CQMHostStackLogitech::ChooseTelephony(unsigned short productId) {
    m_bitmaskLeds = productId == kBitmaskProductId;
    if (m_bitmaskLeds) m_declared.Choose(kDescribedBitmask, 3);
    else m_declared.Choose(kDescribedSeparate, 3, &kDescribedHold);
    m_core.actions = m_declared.Actions();
    m_holdShown = false;
}

void CQMHostStackLogitech::MuteOn() { StackMachinery::CommandMute(*this, MuteStateOn); }
void CQMHostStackLogitech::MuteOff() { StackMachinery::CommandMute(*this, MuteStateOff); }

void CQMHostStackLogitech::SetCallIdle() { StackMachinery::CommandCall(*this, CallIdle); }
void CQMHostStackLogitech::SetCallActive() {
    // The bitmask style's active call starts unmuted, from the moment it is
    // commanded, so that a mute the client sets after this stands.
    // A held call resumed keeps its mute.
    {
        qm::ScopedLock lock(m_core.stateLock);
        if (m_bitmaskLeds && m_core.callState != CallHeld) m_core.muteState = MuteStateOff;
    }
    StackMachinery::CommandCall(*this, CallActive);
}
void CQMHostStackLogitech::SetCallRinging() { StackMachinery::CommandCall(*this, CallRinging); }
void CQMHostStackLogitech::SetCallHeld() { StackMachinery::CommandCall(*this, CallHeld); }

unsigned CQMHostStackLogitech::CallActions() { return StackMachinery::CallActions(*this); }

int CQMHostStackLogitech::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackLogitech::HasDevice() { return StackMachinery::HasDevice(*this); }

void CQMHostStackLogitech::SetAudioDevice(const wchar_t* idOrName) { StackMachinery::SetAudioDevice(*this, idOrName); }

bool CQMHostStackLogitech::HoldsChosenDevice() { return StackMachinery::HoldsChosenDevice(*this); }

namespace {

// The call indicators of the bitmask report for a call state.
unsigned char CallBits(int callState) {
    switch (callState) {
    case CallRinging: return kBitRinging;
    case CallActive:
    case CallHeld: return kBitCallActive;
    default: return 0;
    }
}

}  // namespace

// The separate style's call reports for the call state (none recorded:
// idle); the bitmask style's one report carries the mute too.
void CQMHostStackLogitech::AddCallReports(unsigned work, CommandPlan& plan) {
    if (m_bitmaskLeds) return AddMuteReport(work, plan);
    // Nothing tells how a Logitech device takes a dark Off-Hook, so a held
    // call keeps it lit beside Hold, the rule that cannot end a call.
    if (m_core.callState == CallHeld) {
        plan.Add(work, 2, kReportOffHook, kOn);
        plan.Add(work, 2, kReportRing, kOff);
        if (m_declared.HoldLed()) {
            plan.Add(work, 2, kReportHold, kOn);
            m_holdShown = true;
        }
        return;
    }
    if (m_holdShown.exchange(false)) plan.Add(work, 2, kReportHold, kOff);
    switch (m_core.callState) {
    case CallRinging:
        plan.Add(work, 2, kReportOffHook, kOff);
        plan.Add(work, 2, kReportHold, kOff);
        plan.Add(work, 2, kReportRing, kOn);
        break;
    case CallActive:
        plan.Add(work, 2, kReportOffHook, kOn);
        plan.Add(work, 2, kReportRing, kOff);
        break;
    default:
        plan.Add(work, 2, kReportOffHook, kOff);
        plan.Add(work, 2, kReportRing, kOff);
        break;
    }
}

// The mute report for the mute and call state as they are.
void CQMHostStackLogitech::AddMuteReport(unsigned work, CommandPlan& plan) {
    const bool muted = m_core.muteState == MuteStateOn;
    if (m_bitmaskLeds) plan.Add(work, 2, kReportIndicators, CallBits(m_core.callState) | (muted ? kBitMuted : 0));
    else plan.Add(work, 2, kReportMute, muted ? kOn : kOff);
}

// A device that arrived gets the call state's reports, then the mute (the
// bitmask report carries both).
void CQMHostStackLogitech::Plan(unsigned work, CommandPlan& plan) {
    switch (work) {
    case kWorkCall: AddCallReports(work, plan); break;
    case kWorkMute: AddMuteReport(work, plan); break;
    case kWorkArrival:
        if (!m_bitmaskLeds) AddCallReports(work, plan);
        AddMuteReport(work, plan);
        break;
    default: break;
    }
}

// Under the devices lock. A device that does not declare the style's
// reports gets the same indicators in its own (Hold, which no layout
// follows, goes nowhere).
bool CQMHostStackLogitech::Perform(const CommandStep& step) {
    if (!m_declared.Drives()) return StackMachinery::Write(m_core, step.bytes, step.size);
    const unsigned char value = step.bytes[1];
    unsigned which = 0;
    unsigned values = 0;
    switch (step.bytes[0]) {
    case kReportIndicators:
        which = kAllIndicators;
        values = ((value & kBitMuted) ? kIndicatorMute : 0u) | ((value & kBitCallActive) ? kIndicatorOffHook : 0u) |
                 ((value & kBitRinging) ? kIndicatorRing : 0u);
        break;
    case kReportMute: which = kIndicatorMute; break;
    case kReportOffHook: which = kIndicatorOffHook; break;
    case kReportRing: which = kIndicatorRing; break;
    case kReportHold: which = kIndicatorHold; break;
    default: return true;
    }
    if (step.bytes[0] != kReportIndicators && value == kOn) values = which;
    return m_declared.Show(m_core.telephonyDevice, which, values);
}

// Under the devices lock: a device let go of shows no call and no mute.
bool CQMHostStackLogitech::ShowReleased() {
    if (m_declared.Drives()) return m_declared.Show(m_core.telephonyDevice, kAllIndicators, 0);
    if (m_bitmaskLeds) {
        const unsigned char off[2] = {kReportIndicators, 0};
        return StackMachinery::Write(m_core, off, sizeof(off));
    }
    const unsigned char reports[4] = {kReportOffHook, kReportRing, kReportMute, kReportHold};
    for (unsigned char id : reports) {
        if (id == kReportHold && !m_holdShown.exchange(false)) continue;
        const unsigned char off[2] = {id, kOff};
        if (!StackMachinery::Write(m_core, off, sizeof(off))) return false;
    }
    return true;
}

// Under both locks: a device taken again in an active call is judged as
// showing it, its hook off, so that putting it down hangs up.
void CQMHostStackLogitech::TakeControlsAsShown() {
    const bool offHook = m_core.callState == CallActive || m_core.callState == CallHeld;
    m_core.lastButtons = offHook && !m_bitmaskLeds ? kFlagOffHook : 0;
    m_declared.TakeControlsAsShown(offHook);
    // A device that came back shows no Hold until a plan lights it.
    m_holdShown = false;
}

// Off-Hook stays lit through a hold: the device's hook is judged as it was
// (a device answered in the client may still report it down).
void CQMHostStackLogitech::JudgeHookAsShown() {}

void CQMHostStackLogitech::CallRule(unsigned char flags, ReportOutcome& out) {
    if (m_bitmaskLeds) {
        // A held call ends as a ringing one is rejected.
        if (m_core.callState == CallHeld && (flags & kFlagsHangUp) == kFlagsHangUp) {
            m_core.callState = CallIdle;
            out.Add(SinkHangUp);
            out.show |= kWorkCall;
            return;
        }
        if (m_core.callState != CallRinging) return;
        if ((flags & kFlagsHangUp) == kFlagsHangUp) {
            m_core.callState = CallIdle;
            out.Add(SinkHangUp);
        } else if ((flags & kFlagsAnswer) == kFlagsAnswer) {
            m_core.callState = CallActive;
            out.Add(SinkAnswer);
        }
        return;
    }
    const bool hookChanged = ((flags ^ m_core.lastButtons) & kFlagsHook) != 0;
    if (!hookChanged) return;
    if (m_core.callState == CallRinging) {
        if (flags & kFlagOffHook) {
            m_core.callState = CallActive;
            out.Add(SinkAnswer);
        } else {
            m_core.callState = CallIdle;
            out.Add(SinkHangUp);
        }
    } else if (m_core.callState == CallActive && flags == 0) {
        m_core.callState = CallIdle;
        out.Add(SinkHangUp);
    } else if (m_core.callState == CallHeld && (flags & kFlagsHook) != kFlagOffHook) {
        // The hook put down, or reject, ends a held call, and its Hold
        // light goes out with it.
        m_core.callState = CallIdle;
        out.Add(SinkHangUp);
        out.show |= kWorkCall;
    }
}

// The device's own indicator is left as it is: it follows the next MuteOn,
// MuteOff or bitmask call report.
void CQMHostStackLogitech::MuteRule(unsigned char flags, ReportOutcome& out) {
    if (!(flags & kFlagMute)) return;
    if (m_core.muteState == MuteStateOn) {
        m_core.muteState = MuteStateOff;
        out.Add(SinkMuteOff);
    } else if (m_core.muteState == MuteStateOff) {
        m_core.muteState = MuteStateOn;
        out.Add(SinkMuteOn);
    }
}

// A device's own controls as the family's buttons: lifting the hook answers
// a ringing call, Drop rejects it; in an active call the separate style's
// hang-up is the hook put down or Drop; Phone Mute is the mute bit, in every
// call state (a switch already in the client's state presses nothing).
// With the state lock held.
void CQMHostStackLogitech::DeclaredRules(const unsigned char* report, int size, ReportOutcome& out) {
    ControlEvents events;
    if (!m_declared.Track(report, size, &events)) {
        out.why = WhyNoEvent(false, events, m_core.callState);
        return;
    }
    int& callState = m_core.callState;
    if (callState == CallRinging) {
        if (events.drop) {
            callState = CallIdle;
            out.Add(SinkHangUp);
        } else if (events.offHook) {
            callState = CallActive;
            out.Add(SinkAnswer);
        }
    } else if (callState == CallActive && !m_bitmaskLeds && (events.onHook || events.drop)) {
        callState = CallIdle;
        out.Add(SinkHangUp);
    } else if (callState == CallHeld && (events.onHook || events.drop)) {
        // Its Hold light goes out with the call.
        callState = CallIdle;
        out.Add(SinkHangUp);
        out.show |= kWorkCall;
    } else {
        AskHold(callState, events.HoldAsked(), events.redial, out);
    }
    if (events.MuteFlips(m_core.muteState == MuteStateOn)) MuteRule(kFlagMute, out);
    if (!out.count) out.why = WhyNoEvent(true, events, callState);
}

void CQMHostStackLogitech::HandleReport(const unsigned char* report, int size, ReportOutcome& out) {
    qm::ScopedLock lock(m_core.stateLock);
    if (m_declared.Drives()) {
        DeclaredRules(report, size, out);
        return;
    }
    if (size != 2 || report[0] != kInputReportId) {
        out.why = "not a telephony control: the family's buttons come in report 08 of 2 bytes";
        return;
    }
    const unsigned char flags = report[1];
    // The separate style acts on the hook's changes and the mute bit alone.
    const bool repeat = !m_bitmaskLeds && ((flags ^ m_core.lastButtons) & kFlagsHook) == 0 && !(flags & kFlagMute);
    const int callBefore = m_core.callState;
    CallRule(flags, out);
    // Flash, Hold and Redial as the descriptor declares them in report 08.
    ControlEvents events;
    if (m_declared.Read() && m_declared.Track(report, size, &events) && callBefore == m_core.callState)
        AskHold(callBefore, events.HoldAsked(), events.redial, out);
    MuteRule(flags, out);
    m_core.lastButtons = flags;
    if (!out.count) {
        out.why = repeat ? "a repeat: the hook is where it was, and no mute press" : WhyNoEventIn(m_core.callState);
    }
}

IHostHidStack* NewLogitechStack() { return StackMachinery::New<CQMHostStackLogitech>(); }

}  // namespace QM
