#include "stacks/jabra.h"

#include "stacks/machinery.h"
#include "stacks/stacks.h"

namespace QM {
namespace {

const int kJabraVendorId = 0x0B0E;

// Output report 0x02: a value in byte 1.
const unsigned char kReportIdle[3] = {0x02, 0x00, 0x00};
const unsigned char kReportOffHookOff[3] = {0x02, 0x01, 0x00};  // also the mute-off report
const unsigned char kReportMuteOn[3] = {0x02, 0x03, 0x00};
const unsigned char kReportRing[3] = {0x02, 0x04, 0x00};
const unsigned char kReportOffHook[3] = {0x02, 0x05, 0x00};

// Button values in byte 1 of input report 0x02, compared whole.
const unsigned char kButtonAnswer = 0x01;
const unsigned char kButtonReject = 0x10;
const unsigned char kButtonMute = 0x07;

// Byte 1 of output report 0x02 is three LEDs: Off-Hook, Mute, Ring.
const unsigned char kBitOffHook = 0x01;
const unsigned char kBitMute = 0x02;
const unsigned char kBitRing = 0x04;
const DescribedIndicator kDescribed[] = {
    {kIndicatorOffHook, {0x02, kBitOffHook, 0x00}, 3},
    {kIndicatorMute, {0x02, kBitMute, 0x00}, 3},
    {kIndicatorRing, {0x02, kBitRing, 0x00}, 3},
};

unsigned IndicatorsOf(unsigned char leds) {
    return ((leds & kBitOffHook) ? kIndicatorOffHook : 0u) | ((leds & kBitMute) ? kIndicatorMute : 0u) |
           ((leds & kBitRing) ? kIndicatorRing : 0u);
}

}  // namespace

CQMHostStackJabra::CQMHostStackJabra()
    : m_sink(nullptr),
      m_muteState(MuteStateUnknown),
      m_callState(0),
      m_lastButtons(0),
      m_vendorDevice(nullptr),
      m_telephonyDevice(nullptr),
      m_readerStop(false),
      m_watching(false),
      m_writerStop(false),
      m_vendorId(kJabraVendorId) {}

CQMHostStackJabra::~CQMHostStackJabra() { StackMachinery::Stop(*this); }

bool CQMHostStackJabra::IsReady() { return true; }

bool CQMHostStackJabra::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

bool CQMHostStackJabra::IsTelephony(const hid_device_info& info) {
    if (info.usage != kUsageHeadset) return false;
    m_declared.ReadCandidate(info.path);
    return true;
}

void CQMHostStackJabra::ChooseTelephony(unsigned short) {
    m_declared.Choose(kDescribed, static_cast<int>(sizeof(kDescribed) / sizeof(kDescribed[0])));
}

// Under m_writeLock, so the record stays open for the write; a MuteOn of
// another thread may still come between two writes of an action. A device
// without report 02 gets the same three LEDs in its own report.
void CQMHostStackJabra::Write(const unsigned char (&report)[3]) {
    qm::ScopedLock lock(m_writeLock);
    if (m_declared.Drives()) m_declared.Show(m_telephonyDevice, kAllIndicators, IndicatorsOf(report[1]));
    else StackMachinery::Write(m_telephonyDevice, report, sizeof(report));
}

void CQMHostStackJabra::SetMute(int muteState) {
    {
        qm::ScopedLock lock(m_deviceLock);
        m_muteState = muteState;
    }
    ShowMute();
}

void CQMHostStackJabra::MuteOn() { SetMute(MuteStateOn); }
void CQMHostStackJabra::MuteOff() { SetMute(MuteStateOff); }

void CQMHostStackJabra::SetCallIdle() { StackMachinery::CommandCall(*this, CallIdle); }

void CQMHostStackJabra::SetCallActive() {
    // The mute reads off from the moment the call is active, before the
    // command thread has sent anything; a mute the client sets after this
    // stands (the action shows the mute as it is when it runs).
    {
        qm::ScopedLock lock(m_deviceLock);
        m_muteState = MuteStateOff;
    }
    StackMachinery::CommandCall(*this, CallActive);
}

void CQMHostStackJabra::SetCallRinging() { StackMachinery::CommandCall(*this, CallRinging); }

int CQMHostStackJabra::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackJabra::HasDevice() { return StackMachinery::HasDevice(*this); }

// The indicator for the mute as it is when the report goes: of two mute
// changes at once, the device ends with the later one, and a client call
// made since the reader's decision is what the device shows.
void CQMHostStackJabra::ShowMute() {
    qm::ScopedLock lock(m_writeLock);
    const int muteState = m_muteState;
    if (muteState == MuteStateOn) Write(kReportMuteOn);
    else if (muteState == MuteStateOff) Write(kReportOffHookOff);
}

// A device that arrived: the reports of the recorded call state, then the
// mute when it is on (a new device shows it off).
void CQMHostStackJabra::Arrived() { StackMachinery::QueueCommand(*this, kCommandShowState); }

void CQMHostStackJabra::ShowState() {
    qm::ScopedLock lock(m_writeLock);
    WriteSequence sequence;
    int callState;
    {
        qm::ScopedLock state(m_deviceLock);
        callState = m_callState;
    }
    WriteCallReports(callState);
    if (m_muteState == MuteStateOn) Write(kReportMuteOn);
}

// The reports of a call state (none recorded: idle).
void CQMHostStackJabra::WriteCallReports(int callState) {
    switch (callState) {
    case CallRinging:
        Write(kReportIdle);
        Write(kReportRing);
        break;
    case CallActive:
        Write(kReportOffHook);
        Write(kReportOffHookOff);
        break;
    default:
        Write(kReportIdle);
        Write(kReportOffHookOff);
        break;
    }
}

void CQMHostStackJabra::RunCommand(int code) {
    switch (code) {
    case CallRinging:
    case CallIdle:
        WriteCallReports(code);
        break;
    case CallActive: {
        WriteCallReports(code);
        // Cycling the mute leaves the device's indicator in step with the
        // mute state as it is now: off as SetCallActive left it (on, then
        // off), or on when the client muted since (02 01 00 went just
        // before, so on alone is the change).
        qm::ScopedLock lock(m_writeLock);
        WriteSequence sequence;
        Write(kReportMuteOn);
        if (m_muteState != MuteStateOn) Write(kReportOffHookOff);
        break;
    }
    case kCommandShowState:
        ShowState();
        break;
    default:
        break;
    }
}

void CQMHostStackJabra::HandleReport(const unsigned char* report, int size, ReportOutcome& out) {
    qm::ScopedLock lock(m_deviceLock);
    if (m_declared.Drives()) {
        DeclaredButtons(report, size, out);
        return;
    }
    if (size != 3 || report[0] != 0x02) return;
    Button(report[1], out);
}

// A device's own controls as the family's buttons: lifting the hook
// answers, Drop rejects, Phone Mute is the mute button (a switch already in
// the client's state presses nothing). With m_deviceLock held.
void CQMHostStackJabra::DeclaredButtons(const unsigned char* report, int size, ReportOutcome& out) {
    ControlEvents events;
    if (!m_declared.Track(report, size, &events)) return;
    if (events.offHook) Button(kButtonAnswer, out);
    if (events.drop) Button(kButtonReject, out);
    if (events.MuteFlips(m_muteState == MuteStateOn)) Button(kButtonMute, out);
}

// With m_deviceLock held.
void CQMHostStackJabra::Button(unsigned char button, ReportOutcome& out) {
    const int callState = m_callState;
    if (callState == CallRinging) {
        if (button == kButtonAnswer) {
            m_callState = CallActive;
            out.Add(SinkAnswer);
            return;
        }
        if (button == kButtonReject) {
            m_callState = CallIdle;
            out.Add(SinkHangUp);
            return;
        }
    }
    if (button == kButtonMute && callState == CallActive) {
        // The client hears of the toggle first; the device's indicator follows.
        if (m_muteState == MuteStateOn) {
            m_muteState = MuteStateOff;
            out.Add(SinkMuteOff);
            out.showMute = true;
        } else if (m_muteState == MuteStateOff) {
            m_muteState = MuteStateOn;
            out.Add(SinkMuteOn);
            out.showMute = true;
        }
    }
}

IHostHidStack* NewJabraStack() { return StackMachinery::New<CQMHostStackJabra>(); }

}  // namespace QM
