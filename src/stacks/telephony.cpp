#include "stacks/telephony.h"

#include <new>

#include "stacks/machinery.h"
#include "stacks/stacks.h"

namespace QM {
namespace {

unsigned char Bit(Control c) { return static_cast<unsigned char>(1u << c); }

const unsigned kCallIndicators = kIndicatorRing | kIndicatorOffHook;

}  // namespace

CQMHostStackTelephony::CQMHostStackTelephony()
    : m_sink(nullptr),
      m_muteState(MuteStateUnknown),
      m_callState(0),
      m_lastButtons(0),
      m_vendorDevice(nullptr),
      m_telephonyDevice(nullptr),
      m_readerStop(false),
      m_writerStop(false),
      m_vendorId(0),
      m_indicators(0),
      m_controls(0) {}

CQMHostStackTelephony::~CQMHostStackTelephony() { StackMachinery::Stop(*this); }

bool CQMHostStackTelephony::IsReady() { return true; }

bool CQMHostStackTelephony::Start(IHostStackSink* sink) {
    // Without the parser no interface passes the telephony test: the stack
    // starts with no device, and the HID family is not affected.
    m_parser.Bind();
    return StackMachinery::Start(*this, sink);
}

// Any vendor's Headset or Phone collection whose input carries Hook Switch;
// the layout of the last one is kept, as its path is.
bool CQMHostStackTelephony::IsTelephony(const hid_device_info& info) {
    if (info.usage != kTelephonyHeadset && info.usage != kTelephonyPhone) return false;
    TelephonyLayout layout;
    if (!layout.Read(m_parser, info.path)) return false;
    m_layout.Swap(layout);
    return true;
}

void CQMHostStackTelephony::Show(unsigned which, unsigned values) {
    qm::ScopedLock lock(m_outputLock);
    m_indicators = (m_indicators & ~which) | (values & which);
    if (!m_telephonyDevice) return;
    for (int i = 0; i < m_layout.OutputCount(); ++i) {
        if (!m_layout.OutputHolds(i, which)) continue;
        size_t length = 0;
        const unsigned char* report = m_layout.BuildOutput(i, m_indicators, &length);
        if (report) StackMachinery::Write(m_telephonyDevice, report, length);
    }
}

void CQMHostStackTelephony::AfterStart() {
    // Every indicator from a known state: the call's off, the mute off.
    qm::ScopedLock lock(m_deviceLock);
    m_muteState = MuteStateOff;
    Show(kCallIndicators | kIndicatorMute, 0);
}

void CQMHostStackTelephony::MuteOn() {
    qm::ScopedLock lock(m_deviceLock);
    m_muteState = MuteStateOn;
    Show(kIndicatorMute, kIndicatorMute);
}

void CQMHostStackTelephony::MuteOff() {
    qm::ScopedLock lock(m_deviceLock);
    m_muteState = MuteStateOff;
    Show(kIndicatorMute, 0);
}

void CQMHostStackTelephony::SetCallIdle() { StackMachinery::QueueCommand(*this, CallIdle); }
void CQMHostStackTelephony::SetCallActive() { StackMachinery::QueueCommand(*this, CallActive); }
void CQMHostStackTelephony::SetCallRinging() { StackMachinery::QueueCommand(*this, CallRinging); }

int CQMHostStackTelephony::GetMuteState() { return StackMachinery::GetMuteState(*this); }

void CQMHostStackTelephony::RunCommand(int code) {
    switch (code) {
    case CallRinging: Show(kCallIndicators, kIndicatorRing); break;
    case CallActive: Show(kCallIndicators, kIndicatorOffHook); break;
    case CallIdle: Show(kCallIndicators, 0); break;
    default: break;
    }
}

// The device shows the call it answered, so it does not fall back on-hook.
void CQMHostStackTelephony::Answered() {
    m_callState = CallActive;
    m_sink->OnAnswer();
    Show(kCallIndicators, kIndicatorOffHook);
}

void CQMHostStackTelephony::HungUp() {
    m_callState = CallIdle;
    m_sink->OnHangUp();
    Show(kCallIndicators, 0);
}

// The client hears of the toggle first; the device's indicator follows.
void CQMHostStackTelephony::MutePressed() {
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

void CQMHostStackTelephony::HandleReport(const unsigned char* report, int size) {
    qm::ScopedLock lock(m_deviceLock);
    ControlStates states;
    if (!m_layout.Decode(report, size, &states)) return;

    // Only what changed is an event: a device repeats its state in every
    // report. A momentary control is pressed on its rising edge; a latched
    // one (no preferred state) stays where each press leaves it, so every
    // change is a press.
    bool rising[3], falling[3];
    for (int c = 0; c < 3; ++c) {
        const bool before = (m_controls & Bit(Control(c))) != 0;
        const bool now = states.carried[c] ? states.on[c] : before;
        rising[c] = now && !before;
        falling[c] = !now && before;
        if (now) m_controls |= Bit(Control(c));
        else m_controls &= static_cast<unsigned char>(~Bit(Control(c)));
    }
    auto pressed = [&](Control c) {
        return rising[c] || (m_layout.Input(c).latched && falling[c]);
    };

    if (m_callState == CallRinging && rising[kControlHookSwitch]) Answered();
    else if (m_callState == CallActive && falling[kControlHookSwitch]) HungUp();

    if (pressed(kControlDrop) && (m_callState == CallRinging || m_callState == CallActive)) HungUp();

    if (pressed(kControlPhoneMute) && m_callState == CallActive) MutePressed();
}

IHostHidStack* NewTelephonyStack() {
    // The command queue allocates when it is built.
    try {
        return new CQMHostStackTelephony();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace QM
