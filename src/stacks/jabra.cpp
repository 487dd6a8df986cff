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

bool CQMHostStackJabra::IsTelephony(const hid_device_info& info) { return info.usage == kUsageHeadset; }

// Under m_writeLock, so the record stays open for the write; a MuteOn of
// another thread may still come between two writes of an action.
void CQMHostStackJabra::Write(const unsigned char (&report)[3]) {
    qm::ScopedLock lock(m_writeLock);
    StackMachinery::Write(m_telephonyDevice, report, sizeof(report));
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

void CQMHostStackJabra::SetCallIdle() { StackMachinery::QueueCommand(*this, CallIdle); }

void CQMHostStackJabra::SetCallActive() {
    // The mute reads off from the moment the call is active, before the
    // command thread has sent anything; a mute the client sets after this
    // stands (the action shows the mute as it is when it runs).
    {
        qm::ScopedLock lock(m_deviceLock);
        m_muteState = MuteStateOff;
    }
    StackMachinery::QueueCommand(*this, CallActive);
}

void CQMHostStackJabra::SetCallRinging() { StackMachinery::QueueCommand(*this, CallRinging); }

int CQMHostStackJabra::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackJabra::HasDevice() { return StackMachinery::HasDevice(*this); }

void CQMHostStackJabra::SetAudioDevice(const wchar_t* idOrName) { StackMachinery::SetAudioDevice(*this, idOrName); }

bool CQMHostStackJabra::HoldsChosenDevice() { return StackMachinery::HoldsChosenDevice(*this); }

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
    if (size != 3 || report[0] != 0x02) return;
    qm::ScopedLock lock(m_deviceLock);
    const int callState = m_callState;
    const unsigned char button = report[1];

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
