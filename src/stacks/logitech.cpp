#include "stacks/logitech.h"

#include <new>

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
      m_writerStop(false),
      m_vendorId(kLogitechVendorId),
      m_bitmaskLeds(false) {}

CQMHostStackLogitech::~CQMHostStackLogitech() { StackMachinery::Stop(*this); }

bool CQMHostStackLogitech::IsReady() { return true; }

bool CQMHostStackLogitech::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

bool CQMHostStackLogitech::IsTelephony(const hid_device_info& info) {
    if (info.usage != kUsageHeadset) return false;
    // The last telephony interface gives the style as well as the device.
    m_bitmaskLeds = info.product_id == kBitmaskProductId;
    return true;
}

void CQMHostStackLogitech::Write(unsigned char reportId, unsigned char value) {
    const unsigned char report[2] = {reportId, value};
    StackMachinery::Write(m_telephonyDevice, report, sizeof(report));
}

// The call indicators of the bitmask report for the recorded call state.
unsigned char CQMHostStackLogitech::CallBits() const {
    switch (m_callState) {
    case CallRinging: return kBitRinging;
    case CallActive: return kBitCallActive;
    default: return 0;
    }
}

void CQMHostStackLogitech::MuteOn() {
    qm::ScopedLock lock(m_deviceLock);
    m_muteState = MuteStateOn;
    if (m_bitmaskLeds) Write(kReportIndicators, kBitMuted | CallBits());
    else Write(kReportMute, kOn);
}

void CQMHostStackLogitech::MuteOff() {
    qm::ScopedLock lock(m_deviceLock);
    m_muteState = MuteStateOff;
    if (m_bitmaskLeds) Write(kReportIndicators, CallBits());
    else Write(kReportMute, kOff);
}

void CQMHostStackLogitech::SetCallIdle() { StackMachinery::QueueCommand(*this, CallIdle); }
void CQMHostStackLogitech::SetCallActive() { StackMachinery::QueueCommand(*this, CallActive); }
void CQMHostStackLogitech::SetCallRinging() { StackMachinery::QueueCommand(*this, CallRinging); }

int CQMHostStackLogitech::GetMuteState() { return StackMachinery::GetMuteState(*this); }

void CQMHostStackLogitech::RunCommand(int code) {
    const unsigned char muted = m_muteState == MuteStateOn ? kBitMuted : 0;
    if (m_bitmaskLeds) {
        switch (code) {
        case CallRinging: Write(kReportIndicators, kBitRinging | muted); break;
        case CallActive:
            // An active call starts unmuted; the client hears of it from its
            // own command, so no sink call.
            m_muteState = MuteStateOff;
            Write(kReportIndicators, kBitCallActive);
            break;
        case CallIdle: Write(kReportIndicators, muted); break;
        default: break;
        }
        return;
    }
    switch (code) {
    case CallRinging:
        Write(kReportOffHook, kOff);
        Write(kReportHold, kOff);
        Write(kReportRing, kOn);
        break;
    case CallActive:
        Write(kReportOffHook, kOn);
        Write(kReportRing, kOff);
        break;
    case CallIdle:
        Write(kReportOffHook, kOff);
        Write(kReportRing, kOff);
        break;
    default:
        break;
    }
}

void CQMHostStackLogitech::CallRule(unsigned char flags) {
    if (m_bitmaskLeds) {
        if (m_callState != CallRinging) return;
        if ((flags & kFlagsHangUp) == kFlagsHangUp) {
            m_callState = CallIdle;
            m_sink->OnHangUp();
        } else if ((flags & kFlagsAnswer) == kFlagsAnswer) {
            m_callState = CallActive;
            m_sink->OnAnswer();
        }
        return;
    }
    const bool hookChanged = ((flags ^ m_lastButtons) & kFlagsHook) != 0;
    if (!hookChanged) return;
    if (m_callState == CallRinging) {
        if (flags & kFlagOffHook) {
            m_callState = CallActive;
            m_sink->OnAnswer();
        } else {
            m_callState = CallIdle;
            m_sink->OnHangUp();
        }
    } else if (m_callState == CallActive && flags == 0) {
        m_callState = CallIdle;
        m_sink->OnHangUp();
    }
}

// The device's own indicator is left as it is: it follows the next MuteOn,
// MuteOff or bitmask call report.
void CQMHostStackLogitech::MuteRule(unsigned char flags) {
    if (!(flags & kFlagMute)) return;
    if (m_muteState == MuteStateOn) {
        m_muteState = MuteStateOff;
        m_sink->OnMuteOff();
    } else if (m_muteState == MuteStateOff) {
        m_muteState = MuteStateOn;
        m_sink->OnMuteOn();
    }
}

void CQMHostStackLogitech::HandleReport(const unsigned char* report, int size) {
    if (size != 2 || report[0] != kInputReportId) return;
    qm::ScopedLock lock(m_deviceLock);
    const unsigned char flags = report[1];
    CallRule(flags);
    MuteRule(flags);
    m_lastButtons = flags;
}

IHostHidStack* NewLogitechStack() {
    // The command queue allocates when it is built.
    try {
        return new CQMHostStackLogitech();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace QM
