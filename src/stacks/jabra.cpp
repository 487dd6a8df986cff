#include "stacks/jabra.h"

#include "stacks/families.h"
#include "stacks/report_reasons.h"
#include "stacks/stacks.h"

namespace QM {
namespace {

const int kJabraVendorId = FamilyOf(kFamilyJabra).vendorId;

// Output report 0x02: byte 1 is three LEDs, each report the whole state.
const unsigned char kLedsIdle = 0x00;
const unsigned char kLedsOffHook = 0x01;
const unsigned char kLedsOffHookMuted = 0x03;
const unsigned char kLedsRing = 0x04;
const unsigned char kLedsOffHookRing = 0x05;

// Button values in byte 1 of input report 0x02, compared whole.
const unsigned char kButtonAnswer = 0x01;
const unsigned char kButtonReject = 0x10;
const unsigned char kButtonMute = 0x07;

const unsigned char kBitOffHook = 0x01;
const unsigned char kBitMute = 0x02;
const unsigned char kBitRing = 0x04;
const unsigned char kBitHold = 0x08;
const unsigned char kButtonOnHook = 0x00;
const DescribedIndicator kDescribedHold = {kIndicatorHold, {0x02, kBitHold, 0x00}, 3};
const DescribedIndicator kDescribed[] = {
    {kIndicatorOffHook, {0x02, kBitOffHook, 0x00}, 3},
    {kIndicatorMute, {0x02, kBitMute, 0x00}, 3},
    {kIndicatorRing, {0x02, kBitRing, 0x00}, 3},
};

unsigned IndicatorsOf(unsigned char leds) {
    return ((leds & kBitOffHook) ? kIndicatorOffHook : 0u) | ((leds & kBitMute) ? kIndicatorMute : 0u) |
           ((leds & kBitRing) ? kIndicatorRing : 0u) | ((leds & kBitHold) ? kIndicatorHold : 0u);
}

}  // namespace

CQMHostStackJabra::CQMHostStackJabra() : m_core(kJabraVendorId) {}

CQMHostStackJabra::~CQMHostStackJabra() { StackMachinery::Stop(*this); }

bool CQMHostStackJabra::IsReady() { return true; }

bool CQMHostStackJabra::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

bool CQMHostStackJabra::IsTelephony(const hid_device_info& info) {
    if (info.usage != kUsageHeadset) {
        qm::DiagTrace("stack %p: passes over %s: usage %04X is not Headset (0005)", static_cast<void*>(this),
                      info.path, info.usage);
        return false;
    }
    m_declared.ReadCandidate(info.path);
    return true;
}

void CQMHostStackJabra::ChooseTelephony(unsigned short) {
    m_declared.Choose(kDescribed, static_cast<int>(sizeof(kDescribed) / sizeof(kDescribed[0])), &kDescribedHold);
    m_core.actions = m_declared.Actions();
}

void CQMHostStackJabra::MuteOn() { StackMachinery::CommandMute(*this, MuteStateOn); }
void CQMHostStackJabra::MuteOff() { StackMachinery::CommandMute(*this, MuteStateOff); }

void CQMHostStackJabra::SetCallIdle() { StackMachinery::CommandCall(*this, CallIdle); }

void CQMHostStackJabra::SetCallActive() {
    // The mute reads off from the moment the call is active; a mute the
    // client sets after this stands (the plan shows the mute as it is when
    // the command thread takes it).
    // A held call resumed keeps its mute.
    {
        qm::ScopedLock lock(m_core.stateLock);
        m_resuming = m_core.callState == CallHeld;
        if (!m_resuming) m_core.muteState = MuteStateOff;
    }
    StackMachinery::CommandCall(*this, CallActive);
}

void CQMHostStackJabra::SetCallRinging() { StackMachinery::CommandCall(*this, CallRinging); }
void CQMHostStackJabra::SetCallHeld() { StackMachinery::CommandCall(*this, CallHeld); }

unsigned CQMHostStackJabra::CallActions() { return StackMachinery::CallActions(*this); }

int CQMHostStackJabra::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackJabra::HasDevice() { return StackMachinery::HasDevice(*this); }

void CQMHostStackJabra::SetAudioDevice(const wchar_t* idOrName) { StackMachinery::SetAudioDevice(*this, idOrName); }

bool CQMHostStackJabra::HoldsChosenDevice() { return StackMachinery::HoldsChosenDevice(*this); }

namespace {

void Add(CommandPlan& plan, unsigned work, unsigned char leds) { plan.Add(work, 3, 0x02, leds, 0x00); }

// The call's LEDs with the mute as it is: the device shows the commanded
// state, and a mute outside an active call leaves the call lights alone. A
// held call keeps Off-Hook lit beside Hold: a Jabra device whose Off-Hook
// goes dark reports on-hook and ends the call itself.
unsigned char StateLeds(int callState, int muteState, bool holdLed) {
    const unsigned char held = static_cast<unsigned char>(kBitOffHook | (holdLed ? kBitHold : 0));
    const unsigned char call = callState == CallRinging  ? kBitRing
                               : callState == CallActive ? kBitOffHook
                               : callState == CallHeld   ? held
                                                         : 0;
    return static_cast<unsigned char>(call | (muteState == MuteStateOn ? kBitMute : 0));
}

// The reports of a call state (none recorded: idle), ending in the state
// with the mute off.
void AddCallReports(CommandPlan& plan, unsigned work, int callState) {
    switch (callState) {
    case CallRinging:
        Add(plan, work, kLedsIdle);
        Add(plan, work, kLedsRing);
        break;
    case CallActive:
        Add(plan, work, kLedsOffHookRing);
        Add(plan, work, kLedsOffHook);
        break;
    default:
        Add(plan, work, kLedsIdle);
        break;
    }
}

}  // namespace

// The mute indicator for the mute as it is; a device that arrived gets the
// call state's reports, then the mute when it is on (a new device shows it
// off). A device driven by its own layout is shown the state once: its
// reports are not the family's, so the family's steps towards the state
// mean nothing to it.
void CQMHostStackJabra::Plan(unsigned work, CommandPlan& plan) {
    const int muteState = m_core.muteState;
    const int callState = m_core.callState;
    const bool holdLed = m_declared.HoldLed();
    const bool resuming = m_resuming;
    if (work == kWorkCall) m_resuming = false;
    if (m_declared.Drives()) {
        if (work == kWorkCall || work == kWorkMute || work == kWorkArrival)
            Add(plan, work, StateLeds(callState, muteState, holdLed));
        return;
    }
    // Into a hold and out of it the device is shown the state at once.
    if (callState == CallHeld || (callState == CallActive && resuming && work == kWorkCall)) {
        Add(plan, work, StateLeds(callState, muteState, holdLed));
        return;
    }
    switch (work) {
    case kWorkCall:
        AddCallReports(plan, work, callState);
        if (callState == CallActive) {
            // Cycling the mute leaves the device's indicator in step with
            // the mute state as it is now: off as SetCallActive left it (on,
            // then off), or on when the client muted since (02 01 00 went
            // just before, so on alone is the change).
            Add(plan, work, kLedsOffHookMuted);
            if (muteState != MuteStateOn) Add(plan, work, kLedsOffHook);
        } else if (muteState == MuteStateOn) {
            Add(plan, work, StateLeds(callState, muteState, holdLed));
        }
        break;
    case kWorkMute:
        if (muteState == MuteStateOn || muteState == MuteStateOff) Add(plan, work, StateLeds(callState, muteState, holdLed));
        break;
    case kWorkArrival:
        AddCallReports(plan, work, callState);
        if (muteState == MuteStateOn) Add(plan, work, StateLeds(callState, muteState, holdLed));
        break;
    default:
        break;
    }
}

// Under the devices lock: a device let go of shows no call and no mute.
bool CQMHostStackJabra::ShowReleased() {
    if (m_declared.Drives()) return m_declared.Show(m_core.telephonyDevice, kAllIndicators, 0);
    const unsigned char idle[3] = {0x02, kLedsIdle, 0x00};
    return StackMachinery::Write(m_core, idle, sizeof(idle));
}

// Under both locks: a device taken again is judged as showing the call.
void CQMHostStackJabra::TakeControlsAsShown() {
    m_declared.TakeControlsAsShown(m_core.callState == CallActive || m_core.callState == CallHeld);
}

// Off-Hook stays lit through a hold: the device's hook is judged as it was
// (a device answered in the client may still report it down).
void CQMHostStackJabra::JudgeHookAsShown() {}

// Under the devices lock. A device without report 02 gets the same three
// LEDs in its own report.
bool CQMHostStackJabra::Perform(const CommandStep& step) {
    if (m_declared.Drives()) return m_declared.Show(m_core.telephonyDevice, kAllIndicators, IndicatorsOf(step.bytes[1]));
    return StackMachinery::Write(m_core, step.bytes, step.size);
}

void CQMHostStackJabra::HandleReport(const unsigned char* report, int size, ReportOutcome& out) {
    qm::ScopedLock lock(m_core.stateLock);
    if (m_declared.Drives()) {
        DeclaredButtons(report, size, out);
        return;
    }
    if (size != 3 || report[0] != 0x02) {
        out.why = "not a telephony control: the family's buttons come in report 02 of 3 bytes";
        return;
    }
    const int callBefore = m_core.callState;
    Button(report[1], out);
    // Flash, Hold and Redial as the descriptor declares them in report 02.
    ControlEvents events;
    if (m_declared.Read() && m_declared.Track(report, size, &events) && callBefore == m_core.callState)
        AskHold(callBefore, events.HoldAsked(), events.redial, out);
}

// A device's own controls as the family's buttons: lifting the hook
// answers, Drop rejects, Phone Mute is the mute button (a switch already in
// the client's state presses nothing). With the state lock held.
void CQMHostStackJabra::DeclaredButtons(const unsigned char* report, int size, ReportOutcome& out) {
    ControlEvents events;
    const bool tracked = m_declared.Track(report, size, &events);
    const int callBefore = m_core.callState;
    if (tracked && events.offHook) Button(kButtonAnswer, out);
    if (tracked && events.drop) Button(kButtonReject, out);
    if (tracked && events.onHook && m_core.callState == CallHeld) Button(kButtonOnHook, out);
    if (tracked && events.MuteFlips(m_core.muteState == MuteStateOn)) Button(kButtonMute, out);
    if (tracked && callBefore == m_core.callState) AskHold(callBefore, events.HoldAsked(), events.redial, out);
    if (!out.count) out.why = WhyNoEvent(tracked, events, m_core.callState);
}

// With the state lock held.
void CQMHostStackJabra::Button(unsigned char button, ReportOutcome& out) {
    const int callState = m_core.callState;

    if (callState == CallRinging) {
        if (button == kButtonAnswer) {
            m_core.callState = CallActive;
            out.Add(SinkAnswer);
            return;
        }
        if (button == kButtonReject) {
            m_core.callState = CallIdle;
            out.Add(SinkHangUp);
            return;
        }
    }
    // On-hook or reject in a held call ends it: Off-Hook is lit through a
    // hold, so the device puts its hook down only when the user does.
    if (callState == CallHeld && (button == kButtonOnHook || button == kButtonReject)) {
        m_core.callState = CallIdle;
        out.Add(SinkHangUp);
        out.show |= kWorkCall;  // its Hold light goes out with the call
        return;
    }
    if (button == kButtonMute && (callState == CallActive || callState == CallHeld)) {
        // The client hears of the toggle first; the device's indicator follows.
        if (m_core.muteState == MuteStateOn) {
            m_core.muteState = MuteStateOff;
            out.Add(SinkMuteOff);
            out.show |= kWorkMute;
        } else if (m_core.muteState == MuteStateOff) {
            m_core.muteState = MuteStateOn;
            out.Add(SinkMuteOn);
            out.show |= kWorkMute;
        }
    }
    if (out.count) return;
    if (button != kButtonAnswer && button != kButtonReject && button != kButtonMute) {
        out.why = "not a button the family acts on (01 answer, 10 reject, 07 mute)";
    } else {
        out.why = WhyNoEventIn(callState);
    }
}

IHostHidStack* NewJabraStack() { return StackMachinery::New<CQMHostStackJabra>(); }

}  // namespace QM
