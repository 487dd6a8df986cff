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

bool CQMHostStackLogitech::IsTelephony(const hid_device_info& info) { return info.usage == kUsageHeadset; }

// The last telephony interface gives the style as well as the device; with
// both locks held.
void CQMHostStackLogitech::ChooseTelephony(unsigned short productId) {
    m_bitmaskLeds = productId == kBitmaskProductId;
}

// Under m_writeLock, so the record stays open for the write.
void CQMHostStackLogitech::Write(unsigned char reportId, unsigned char value) {
    const unsigned char report[2] = {reportId, value};
    qm::ScopedLock lock(m_writeLock);
    StackMachinery::Write(m_telephonyDevice, report, sizeof(report));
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

void CQMHostStackLogitech::SetCallIdle() { StackMachinery::QueueCommand(*this, CallIdle); }
void CQMHostStackLogitech::SetCallActive() {
    // The bitmask style's active call starts unmuted. Decided here, when the
    // state is queued, so that a mute the client sets after this stands:
    // the action shows the mute as it is when it runs. m_bitmaskLeds
    // changes with both locks held, so either guards a read.
    {
        qm::ScopedLock lock(m_deviceLock);
        if (m_bitmaskLeds) m_muteState = MuteStateOff;
    }
    StackMachinery::QueueCommand(*this, CallActive);
}
void CQMHostStackLogitech::SetCallRinging() { StackMachinery::QueueCommand(*this, CallRinging); }

int CQMHostStackLogitech::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackLogitech::HasDevice() { return StackMachinery::HasDevice(*this); }

void CQMHostStackLogitech::SetAudioDevice(const wchar_t* idOrName) { StackMachinery::SetAudioDevice(*this, idOrName); }

bool CQMHostStackLogitech::HoldsChosenDevice() { return StackMachinery::HoldsChosenDevice(*this); }

bool CQMHostStackLogitech::RunCommandRecorded(int code) {
    if (code == kCommandShowState) {
        ShowState();
        return false;
    }
    if (code != CallIdle && code != CallActive && code != CallRinging) return false;
    {
        // The mute as it is now, read and shown under one hold of the write
        // lock.
        qm::ScopedLock lock(m_writeLock);
        if (m_bitmaskLeds) {
            const unsigned char muted = m_muteState == MuteStateOn ? kBitMuted : 0;
            Write(kReportIndicators, CallBits(code) | muted);
            // Recorded before the write lock goes: a mute report that waited
            // for it carries the call bits just shown, not the old ones.
            qm::ScopedLock state(m_deviceLock);
            m_callState = code;
            if (code == CallRinging) m_lastButtons = 0;
            return true;
        }
    }
    // One report per indicator, the lock taken for each: a client's mute may
    // come in between.
    WriteCallReports(code);
    return false;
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

void CQMHostStackLogitech::HandleReport(const unsigned char* report, int size, ReportOutcome& out) {
    if (size != 2 || report[0] != kInputReportId) return;
    qm::ScopedLock lock(m_deviceLock);
    const unsigned char flags = report[1];
    CallRule(flags, out);
    MuteRule(flags, out);
    m_lastButtons = flags;
}

IHostHidStack* NewLogitechStack() { return StackMachinery::New<CQMHostStackLogitech>(); }

}  // namespace QM
