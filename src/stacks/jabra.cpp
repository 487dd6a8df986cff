#include "stacks/jabra.h"

#include <new>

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
      m_writerStop(false),
      m_vendorId(kJabraVendorId) {}

CQMHostStackJabra::~CQMHostStackJabra() { StackMachinery::Stop(*this); }

bool CQMHostStackJabra::IsReady() { return true; }

bool CQMHostStackJabra::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

bool CQMHostStackJabra::IsTelephony(const hid_device_info& info) { return info.usage == kUsageHeadset; }

void CQMHostStackJabra::Write(const unsigned char (&report)[3]) {
    StackMachinery::Write(m_telephonyDevice, report, sizeof(report));
}

void CQMHostStackJabra::MuteOn() {
    qm::ScopedLock lock(m_deviceLock);
    m_muteState = MuteStateOn;
    Write(kReportMuteOn);
}

void CQMHostStackJabra::MuteOff() {
    qm::ScopedLock lock(m_deviceLock);
    m_muteState = MuteStateOff;
    Write(kReportOffHookOff);
}

void CQMHostStackJabra::SetCallIdle() { StackMachinery::QueueCommand(*this, CallIdle); }

void CQMHostStackJabra::SetCallActive() {
    // The mute reads off from the moment the call is active, before the
    // command thread has sent anything.
    {
        qm::ScopedLock lock(m_queueLock);
        m_muteState = MuteStateOff;
        StackMachinery::PushCommand(*this, CallActive);
    }
    m_queueCond.NotifyOne();
}

void CQMHostStackJabra::SetCallRinging() { StackMachinery::QueueCommand(*this, CallRinging); }

int CQMHostStackJabra::GetMuteState() { return StackMachinery::GetMuteState(*this); }

void CQMHostStackJabra::RunCommand(int code) {
    switch (code) {
    case CallRinging:
        Write(kReportIdle);
        Write(kReportRing);
        break;
    case CallActive:
        Write(kReportOffHook);
        Write(kReportOffHookOff);
        // Cycling the mute leaves the device's indicator in step with the
        // mute state, which SetCallActive turned off.
        MuteOn();
        MuteOff();
        break;
    case CallIdle:
        Write(kReportIdle);
        Write(kReportOffHookOff);
        break;
    default:
        break;
    }
}

void CQMHostStackJabra::HandleReport(const unsigned char* report, int size) {
    if (size != 3 || report[0] != 0x02) return;
    qm::ScopedLock lock(m_deviceLock);
    const int callState = m_callState;
    const unsigned char button = report[1];

    if (callState == CallRinging) {
        if (button == kButtonAnswer) {
            m_callState = CallActive;
            m_sink->OnAnswer();
            return;
        }
        if (button == kButtonReject) {
            m_callState = CallIdle;
            m_sink->OnHangUp();
            return;
        }
    }
    if (button == kButtonMute && callState == CallActive) {
        // The client hears of the toggle first; the device's indicator follows.
        if (m_muteState == MuteStateOn) {
            m_muteState = MuteStateOff;
            m_sink->OnMuteOff();
            MuteOff();
        } else if (m_muteState == MuteStateOff) {
            m_muteState = MuteStateOn;
            m_sink->OnMuteOn();
            MuteOn();
        }
    }
}

IHostHidStack* NewJabraStack() {
    // The command queue allocates when it is built.
    try {
        return new CQMHostStackJabra();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace QM
