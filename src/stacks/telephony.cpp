#include "stacks/telephony.h"

#include "stacks/declared_layout.h"
#include "stacks/families.h"
#include "stacks/report_reasons.h"
#include "stacks/stacks.h"

namespace QM {

CQMHostStackTelephony::CQMHostStackTelephony() : m_core(0), m_controls(0) {}

CQMHostStackTelephony::~CQMHostStackTelephony() { StackMachinery::Stop(*this); }

bool CQMHostStackTelephony::IsReady() { return true; }

bool CQMHostStackTelephony::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

// Any vendor's Headset or Phone collection whose input carries Hook Switch.
// The parser is bound at the first such collection (on the enumerating
// thread, which Start and then the reader are): without its functions no
// interface passes, the stack runs with no device, and the HID family is
// not affected.
bool CQMHostStackTelephony::IsTelephony(const hid_device_info& info) {
    if (info.usage != kTelephonyHeadset && info.usage != kTelephonyPhone) {
        qm::DiagTrace("stack %p: passes over %s: usage %04X is neither Headset nor Phone", static_cast<void*>(this),
                      info.path, info.usage);
        return false;
    }
    if (!m_parser.Bound() && !m_parser.Bind()) {
        qm::DiagTrace("stack %p: passes over %s: hid.dll's parser is missing", static_cast<void*>(this), info.path);
        return false;
    }
    TelephonyLayout layout;
    if (!layout.Read(m_parser, info.path)) {
        qm::DiagTrace("stack %p: passes over %s: %s", static_cast<void*>(this), info.path, WhyLayoutUnusable(layout));
        return false;
    }
    m_candidate.Swap(layout);
    m_candidateVendor = info.vendor_id;
    return true;
}

// Under both locks: the chosen interface's layout, and a new device's
// controls start released.
// A held call: Jabra's devices report on-hook when Off-Hook goes dark, which
// ends the call on the device, so theirs stays lit beside Hold; other
// vendors' standard layouts clear it and light Hold, as their own clients
// do. A device with no Hold light keeps Off-Hook: it then shows a call.
void CQMHostStackTelephony::ChooseTelephony(unsigned short) {
    m_layout.Swap(m_candidate);
    m_candidate.Reset();
    m_controls = m_reported = 0;
    const bool holdLed = (m_layout.Indicators() & kIndicatorHold) != 0;
    m_heldKeepsOffHook = m_candidateVendor == FamilyOf(kFamilyJabra).vendorId || !holdLed;
    m_core.actions = (holdLed || m_layout.DeclaresHoldControl() ? kCanHold : 0u) |
                     (m_layout.DeclaresRedial() ? kCanRedial : 0u);
}

bool CQMHostStackTelephony::ShowsOffHook(int callState) const {
    return callState == CallActive || (callState == CallHeld && m_heldKeepsOffHook);
}

// The call indicators of a call state.
unsigned CQMHostStackTelephony::CallIndicators(int callState) const {
    switch (callState) {
    case CallRinging: return kIndicatorRing;
    case CallActive: return kIndicatorOffHook;
    case CallHeld: return kIndicatorHold | (m_heldKeepsOffHook ? kIndicatorOffHook : 0u);
    default: return 0;
    }
}

namespace {

unsigned IndicatorsOf(unsigned work) {
    switch (work) {
    case kWorkCall: return kCallIndicators;
    case kWorkMute: return kIndicatorMute;
    case kWorkArrival: return kAllIndicators;
    default: return 0;
    }
}

}  // namespace

// Every indicator from a known state: the call's off, the mute off.
void CQMHostStackTelephony::AfterStart() {
    {
        qm::ScopedLock lock(m_core.stateLock);
        m_core.muteState = MuteStateOff;
    }
    StackMachinery::QueueWork(*this, kWorkArrival);
}

void CQMHostStackTelephony::MuteOn() { StackMachinery::CommandMute(*this, MuteStateOn); }
void CQMHostStackTelephony::MuteOff() { StackMachinery::CommandMute(*this, MuteStateOff); }

void CQMHostStackTelephony::SetCallIdle() { StackMachinery::CommandCall(*this, CallIdle); }
void CQMHostStackTelephony::SetCallActive() { StackMachinery::CommandCall(*this, CallActive); }
void CQMHostStackTelephony::SetCallRinging() { StackMachinery::CommandCall(*this, CallRinging); }
void CQMHostStackTelephony::SetCallHeld() { StackMachinery::CommandCall(*this, CallHeld); }

unsigned CQMHostStackTelephony::CallActions() { return StackMachinery::CallActions(*this); }

int CQMHostStackTelephony::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackTelephony::HasDevice() { return StackMachinery::HasDevice(*this); }

void CQMHostStackTelephony::SetAudioDevice(const wchar_t* idOrName) { StackMachinery::SetAudioDevice(*this, idOrName); }

bool CQMHostStackTelephony::HoldsChosenDevice() { return StackMachinery::HoldsChosenDevice(*this); }

// Each output report that holds one of the work's indicators (an arrival:
// all of them), once: a report still to be written carries every indicator
// as it is when it goes.
void CQMHostStackTelephony::Plan(unsigned work, CommandPlan& plan) {
    const unsigned which = IndicatorsOf(work);
    for (int i = 0; i < m_layout.OutputCount(); ++i) {
        if (!m_layout.OutputHolds(i, which)) continue;
        bool planned = false;
        for (int k = 0; k < plan.count && !planned; ++k) planned = plan.steps[k].bytes[0] == i;
        if (!planned) plan.Add(work, 1, static_cast<unsigned char>(i));
    }
}

// The report with every indicator as it is when it goes, so of two changes
// at once the device ends with the later one.
bool CQMHostStackTelephony::Perform(const CommandStep& step) {
    unsigned values;
    {
        qm::ScopedLock lock(m_core.stateLock);
        values = CallIndicators(m_core.callState) | (m_core.muteState == MuteStateOn ? kIndicatorMute : 0u);
    }
    const int index = step.bytes[0];
    if (index >= m_layout.OutputCount()) return true;  // planned for a device that went
    size_t length = 0;
    const unsigned char* report = m_layout.BuildOutput(index, values, &length);
    return !report || StackMachinery::Write(m_core, report, length);
}

// Under the devices lock: every indicator off, in each report that holds
// one.
bool CQMHostStackTelephony::ShowReleased() {
    for (int i = 0; i < m_layout.OutputCount(); ++i) {
        if (!m_layout.OutputHolds(i, kAllIndicators)) continue;
        size_t length = 0;
        const unsigned char* report = m_layout.BuildOutput(i, 0, &length);
        if (report && !StackMachinery::Write(m_core, report, length)) return false;
    }
    return true;
}

// Under both locks: a device taken again in an active call is judged as
// showing it, its hook off, so that putting it down hangs up.
void CQMHostStackTelephony::TakeControlsAsShown() {
    m_controls = m_reported = ShowsOffHook(m_core.callState) ? 1u << kControlHookSwitch : 0u;
}

// A device whose hook follows its Off-Hook light goes on-hook as a hold
// clears the light: that is no hang-up. The other controls stay as they
// are, so a Flash still held down is not pressed again; and a report that
// repeats the hook the device reported before (the release of the Flash
// that asked for the hold, read after it) is no lift (Track's `reported`).
// Where a held call keeps Off-Hook lit nothing changes.
void CQMHostStackTelephony::JudgeHookAsShown() {
    const unsigned char bit = 1u << kControlHookSwitch;
    m_controls = static_cast<unsigned char>(ShowsOffHook(m_core.callState) ? m_controls | bit : m_controls & ~bit);
}

void CQMHostStackTelephony::HandleReport(const unsigned char* report, int size, ReportOutcome& out) {
    qm::ScopedLock lock(m_core.stateLock);
    ControlEvents events;
    if (!m_layout.Track(report, size, &m_controls, &events, &m_reported)) {
        out.why = WhyNoEvent(false, events, m_core.callState);
        return;
    }
    const int callBefore = m_core.callState;

    int& callState = m_core.callState;
    // The device shows the call it answered, so it does not fall back
    // on-hook; and the call it ended.
    auto end = [&] {
        callState = CallIdle;
        out.Add(SinkHangUp);
        out.show |= kWorkCall;
    };
    if (callState == CallRinging && events.offHook) {
        callState = CallActive;
        out.Add(SinkAnswer);
        out.show |= kWorkCall;
    } else if ((callState == CallActive || callState == CallHeld) && events.onHook) {
        end();
    }
    if (events.drop && (callState == CallRinging || callState == CallActive || callState == CallHeld)) end();
    AskHold(callState, events.HoldAsked(), events.redial, out);

    // The client hears of the change first; the device's indicator follows.
    // A switch put in the state the client has already is no event.
    // A held call keeps its mute, and its mute button.
    if ((callState == CallActive || callState == CallHeld) && events.MuteFlips(m_core.muteState == MuteStateOn)) {
        std::atomic<int>& muteState = m_core.muteState;
        if (muteState == MuteStateOn) {
            muteState = MuteStateOff;
            out.Add(SinkMuteOff);
            out.show |= kWorkMute;
        } else if (muteState == MuteStateOff) {
            muteState = MuteStateOn;
            out.Add(SinkMuteOn);
            out.show |= kWorkMute;
        }
    }
    if (!out.count) out.why = WhyNoEvent(true, events, callBefore);
}

IHostHidStack* NewTelephonyStack() { return StackMachinery::New<CQMHostStackTelephony>(); }

}  // namespace QM
