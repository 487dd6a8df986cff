#include "stacks/logitech.h"

#include "stacks/machinery.h"
#include "stacks/stacks.h"

namespace QM {
namespace {

const int kLogitechVendorId = 0x046D;
const unsigned short kBitmaskProductId = 0x084C;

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

}  // namespace

CQMHostStackLogitech::CQMHostStackLogitech()
    : m_sink(nullptr),
      m_muteState(MuteStateUnknown),
      m_callState(0),
      m_lastButtons(0),
      m_vendorDevice(nullptr),
      m_telephonyDevice(nullptr),
      m_readerStop(false),
      m_watching(false),
      m_writerStop(false),
      m_vendorId(kLogitechVendorId),
      m_bitmaskLeds(false) {}

CQMHostStackLogitech::~CQMHostStackLogitech() { StackMachinery::Stop(*this); }

bool CQMHostStackLogitech::IsReady() { return true; }

bool CQMHostStackLogitech::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

bool CQMHostStackLogitech::IsTelephony(const hid_device_info& info) {
    if (info.usage != kUsageHeadset) return false;
    m_declared.ReadCandidate(info.path);
    return true;
}

// The last telephony interface gives the style as well as the device; with
// both locks held.
void CQMHostStackLogitech::ChooseTelephony(unsigned short productId) {
    m_bitmaskLeds = productId == kBitmaskProductId;
    if (m_bitmaskLeds) m_declared.Choose(kDescribedBitmask, 3);
    else m_declared.Choose(kDescribedSeparate, 3);
}

// Under m_writeLock, so the record stays open for the write. A device that
// does not declare the style's reports gets the same indicators in its own
// (Hold, which no layout follows, goes nowhere).
void CQMHostStackLogitech::Write(unsigned char reportId, unsigned char value) {
    const unsigned char report[2] = {reportId, value};
    qm::ScopedLock lock(m_writeLock);
    if (!m_declared.Drives()) {
        StackMachinery::Write(m_telephonyDevice, report, sizeof(report));
        return;
    }
    unsigned which = 0;
    unsigned values = 0;
    switch (reportId) {
    case kReportIndicators:
        which = kAllIndicators;
        values = ((value & kBitMuted) ? kIndicatorMute : 0u) | ((value & kBitCallActive) ? kIndicatorOffHook : 0u) |
                 ((value & kBitRinging) ? kIndicatorRing : 0u);
        break;
    case kReportMute: which = kIndicatorMute; break;
    case kReportOffHook: which = kIndicatorOffHook; break;
    case kReportRing: which = kIndicatorRing; break;
    default: return;
    }
    if (reportId != kReportIndicators && value == kOn) values = which;
    m_declared.Show(m_telephonyDevice, which, values);
}

// The call indicators of the bitmask report for a call state.
unsigned char CQMHostStackLogitech::CallBits(int callState) {
    switch (callState) {
    case CallRinging: return kBitRinging;
    case CallActive: return kBitCallActive;
    default: return 0;
    }
}

// The separate style's call reports for a call state (none recorded: idle).
void CQMHostStackLogitech::WriteCallReports(int callState) {
    switch (callState) {
    case CallRinging:
        Write(kReportOffHook, kOff);
        Write(kReportHold, kOff);
        Write(kReportRing, kOn);
        break;
    case CallActive:
        Write(kReportOffHook, kOn);
        Write(kReportRing, kOff);
        break;
    default:
        Write(kReportOffHook, kOff);
        Write(kReportRing, kOff);
        break;
    }
}

void CQMHostStackLogitech::SetMute(int muteState) {
    {
        qm::ScopedLock lock(m_deviceLock);
        m_muteState = muteState;
    }
    ShowMute();
}

void CQMHostStackLogitech::MuteOn() { SetMute(MuteStateOn); }
void CQMHostStackLogitech::MuteOff() { SetMute(MuteStateOff); }

// The mute report for the mute and call state as they are when it goes, so
// of two changes at once the device ends with the later one.
void CQMHostStackLogitech::ShowMute() {
    qm::ScopedLock lock(m_writeLock);
    unsigned char callBits;
    int muteState;
    {
        qm::ScopedLock state(m_deviceLock);
        callBits = CallBits(m_callState);
        muteState = m_muteState;
    }
    const bool muted = muteState == MuteStateOn;
    if (m_bitmaskLeds) Write(kReportIndicators, callBits | (muted ? kBitMuted : 0));
    else Write(kReportMute, muted ? kOn : kOff);
}

// A device that arrived: the recorded call state's reports, then the mute
// (the bitmask report carries both).
void CQMHostStackLogitech::Arrived() { StackMachinery::QueueCommand(*this, kCommandShowState); }

void CQMHostStackLogitech::ShowState() {
    qm::ScopedLock lock(m_writeLock);
    WriteSequence sequence;
    int callState;
    {
        qm::ScopedLock state(m_deviceLock);
        callState = m_callState;
    }
    if (!m_bitmaskLeds) {
        WriteCallReports(callState);
    }
    ShowMute();
}

void CQMHostStackLogitech::SetCallIdle() { StackMachinery::CommandCall(*this, CallIdle); }
void CQMHostStackLogitech::SetCallActive() {
    // The bitmask style's active call starts unmuted. Decided here, when the
    // state is queued, so that a mute the client sets after this stands:
    // the action shows the mute as it is when it runs. m_bitmaskLeds
    // changes with both locks held, so either guards a read.
    {
        qm::ScopedLock lock(m_deviceLock);
        if (m_bitmaskLeds) m_muteState = MuteStateOff;
    }
    StackMachinery::CommandCall(*this, CallActive);
}
void CQMHostStackLogitech::SetCallRinging() { StackMachinery::CommandCall(*this, CallRinging); }

int CQMHostStackLogitech::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackLogitech::HasDevice() { return StackMachinery::HasDevice(*this); }

void CQMHostStackLogitech::RunCommand(int code) {
    if (code == kCommandShowState) {
        ShowState();
    } else if (code == CallIdle || code == CallActive || code == CallRinging) {
        // The bitmask report carries the state as it is now, the mute too.
        if (m_bitmaskLeds) ShowMute();
        else WriteCallReports(code);
    }
}

void CQMHostStackLogitech::CallRule(unsigned char flags, ReportOutcome& out) {
    if (m_bitmaskLeds) {
        if (m_callState != CallRinging) return;
        if ((flags & kFlagsHangUp) == kFlagsHangUp) {
            m_callState = CallIdle;
            out.Add(SinkHangUp);
        } else if ((flags & kFlagsAnswer) == kFlagsAnswer) {
            m_callState = CallActive;
            out.Add(SinkAnswer);
        }
        return;
    }
    const bool hookChanged = ((flags ^ m_lastButtons) & kFlagsHook) != 0;
    if (!hookChanged) return;
    if (m_callState == CallRinging) {
        if (flags & kFlagOffHook) {
            m_callState = CallActive;
            out.Add(SinkAnswer);
        } else {
            m_callState = CallIdle;
            out.Add(SinkHangUp);
        }
    } else if (m_callState == CallActive && flags == 0) {
        m_callState = CallIdle;
        out.Add(SinkHangUp);
    }
}

// The device's own indicator is left as it is: it follows the next MuteOn,
// MuteOff or bitmask call report.
void CQMHostStackLogitech::MuteRule(unsigned char flags, ReportOutcome& out) {
    if (!(flags & kFlagMute)) return;
    if (m_muteState == MuteStateOn) {
        m_muteState = MuteStateOff;
        out.Add(SinkMuteOff);
    } else if (m_muteState == MuteStateOff) {
        m_muteState = MuteStateOn;
        out.Add(SinkMuteOn);
    }
}

// A device's own controls as the family's buttons: lifting the hook answers
// a ringing call, Drop rejects it; in an active call the separate style's
// hang-up is the hook put down or Drop; Phone Mute is the mute bit, in every
// call state (a switch already in the client's state presses nothing).
// With m_deviceLock held.
void CQMHostStackLogitech::DeclaredRules(const unsigned char* report, int size, ReportOutcome& out) {
    ControlEvents events;
    if (!m_declared.Track(report, size, &events)) return;
    if (m_callState == CallRinging) {
        if (events.drop) {
            m_callState = CallIdle;
            out.Add(SinkHangUp);
        } else if (events.offHook) {
            m_callState = CallActive;
            out.Add(SinkAnswer);
        }
    } else if (m_callState == CallActive && !m_bitmaskLeds && (events.onHook || events.drop)) {
        m_callState = CallIdle;
        out.Add(SinkHangUp);
    }
    if (events.MuteFlips(m_muteState == MuteStateOn)) MuteRule(kFlagMute, out);
}

void CQMHostStackLogitech::HandleReport(const unsigned char* report, int size, ReportOutcome& out) {
    qm::ScopedLock lock(m_deviceLock);
    if (m_declared.Drives()) {
        DeclaredRules(report, size, out);
        return;
    }
    if (size != 2 || report[0] != kInputReportId) return;
    const unsigned char flags = report[1];
    CallRule(flags, out);
    MuteRule(flags, out);
    m_lastButtons = flags;
}

IHostHidStack* NewLogitechStack() { return StackMachinery::New<CQMHostStackLogitech>(); }

}  // namespace QM
