#include "stacks/telephony.h"

#include "stacks/machinery.h"
#include "stacks/stacks.h"

namespace QM {
namespace {

unsigned char Bit(Control c) { return static_cast<unsigned char>(1u << c); }

const unsigned kCallIndicators = kIndicatorRing | kIndicatorOffHook;
const unsigned kAllIndicators = kCallIndicators | kIndicatorMute;

}  // namespace

CQMHostStackTelephony::CQMHostStackTelephony()
    : m_sink(nullptr),
      m_muteState(MuteStateUnknown),
      m_callState(0),
      m_lastButtons(0),
      m_vendorDevice(nullptr),
      m_telephonyDevice(nullptr),
      m_readerStop(false),
      m_watching(false),
      m_writerStop(false),
      m_vendorId(0),
      m_callIndicators(0),
      m_toShow(0),
      m_controls(0) {}

CQMHostStackTelephony::~CQMHostStackTelephony() { StackMachinery::Stop(*this); }

bool CQMHostStackTelephony::IsReady() { return true; }

bool CQMHostStackTelephony::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

// Any vendor's Headset or Phone collection whose input carries Hook Switch.
// The parser is bound at the first such collection (on the enumerating
// thread, which Start and then the reader are): without its functions no
// interface passes, the stack runs with no device, and the HID family is
// not affected.
bool CQMHostStackTelephony::IsTelephony(const hid_device_info& info) {
    if (info.usage != kTelephonyHeadset && info.usage != kTelephonyPhone) return false;
    if (!m_parser.Bound() && !m_parser.Bind()) return false;
    TelephonyLayout layout;
    if (!layout.Read(m_parser, info.path)) return false;
    m_candidate.Swap(layout);
    return true;
}

// Under both locks: the chosen interface's layout, and a new device's
// controls start released.
void CQMHostStackTelephony::ChooseTelephony(unsigned short) {
    m_layout.Swap(m_candidate);
    m_candidate.Reset();
    m_controls = 0;
}

void CQMHostStackTelephony::Show(unsigned which) {
    const unsigned values = m_callIndicators | (m_muteState == MuteStateOn ? kIndicatorMute : 0u);
    for (int i = 0; i < m_layout.OutputCount(); ++i) {
        if (!m_layout.OutputHolds(i, which)) continue;
        size_t length = 0;
        const unsigned char* report = m_layout.BuildOutput(i, values, &length);
        if (report) StackMachinery::Write(m_telephonyDevice, report, length);
    }
}

void CQMHostStackTelephony::SetCallIndicators(unsigned values) { m_callIndicators = values & kCallIndicators; }

// Every indicator from a known state: the call's off, the mute off.
void CQMHostStackTelephony::AfterStart() {
    {
        qm::ScopedLock lock(m_deviceLock);
        m_muteState = MuteStateOff;
    }
    qm::ScopedLock lock(m_writeLock);
    WriteSequence sequence;
    Show(kAllIndicators);
}

// A device that arrived shows the call indicators and the mute as they are.
void CQMHostStackTelephony::Arrived() { StackMachinery::QueueCommand(*this, kCommandShowState); }

void CQMHostStackTelephony::SetMute(int muteState) {
    {
        qm::ScopedLock lock(m_deviceLock);
        m_muteState = muteState;
    }
    qm::ScopedLock lock(m_writeLock);
    WriteSequence sequence;
    Show(kIndicatorMute);
}

void CQMHostStackTelephony::MuteOn() { SetMute(MuteStateOn); }
void CQMHostStackTelephony::MuteOff() { SetMute(MuteStateOff); }

void CQMHostStackTelephony::SetCallIdle() { StackMachinery::QueueCommand(*this, CallIdle); }
void CQMHostStackTelephony::SetCallActive() { StackMachinery::QueueCommand(*this, CallActive); }
void CQMHostStackTelephony::SetCallRinging() { StackMachinery::QueueCommand(*this, CallRinging); }

int CQMHostStackTelephony::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackTelephony::HasDevice() { return StackMachinery::HasDevice(*this); }

void CQMHostStackTelephony::SetAudioDevice(const wchar_t* idOrName) { StackMachinery::SetAudioDevice(*this, idOrName); }

bool CQMHostStackTelephony::HoldsChosenDevice() { return StackMachinery::HoldsChosenDevice(*this); }

void CQMHostStackTelephony::RunCommand(int code) {
    qm::ScopedLock lock(m_writeLock);
    WriteSequence sequence;
    switch (code) {
    case CallRinging:
        SetCallIndicators(kIndicatorRing);
        Show(kCallIndicators);
        break;
    case CallActive:
        SetCallIndicators(kIndicatorOffHook);
        Show(kCallIndicators);
        break;
    case CallIdle:
        SetCallIndicators(0);
        Show(kCallIndicators);
        break;
    case kCommandShowState:
        Show(kAllIndicators);
        break;
    default:
        break;
    }
}

// After the sink calls of a report: the indicators its decision changed,
// with the mute as it is by then.
void CQMHostStackTelephony::ShowMute() {
    qm::ScopedLock lock(m_writeLock);
    WriteSequence sequence;
    const unsigned which = m_toShow;
    m_toShow = 0;
    Show(which);
}

void CQMHostStackTelephony::HandleReport(const unsigned char* report, int size, ReportOutcome& out) {
    // The write lock first (the machinery's order): the call indicators that
    // a decision sets are the ones a command after it replaces.
    qm::ScopedLock write(m_writeLock);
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
    auto pressed = [&](Control c) { return rising[c] || (m_layout.Input(c).latched && falling[c]); };

    unsigned show = 0;
    // The device shows the call it answered, so it does not fall back
    // on-hook; and the call it ended.
    auto end = [&] {
        m_callState = CallIdle;
        out.Add(SinkHangUp);
        SetCallIndicators(0);
        show |= kCallIndicators;
    };
    if (m_callState == CallRinging && rising[kControlHookSwitch]) {
        m_callState = CallActive;
        out.Add(SinkAnswer);
        SetCallIndicators(kIndicatorOffHook);
        show |= kCallIndicators;
    } else if (m_callState == CallActive && falling[kControlHookSwitch]) {
        end();
    }
    if (pressed(kControlDrop) && (m_callState == CallRinging || m_callState == CallActive)) end();

    // The client hears of the toggle first; the device's indicator follows.
    if (pressed(kControlPhoneMute) && m_callState == CallActive) {
        if (m_muteState == MuteStateOn) {
            m_muteState = MuteStateOff;
            out.Add(SinkMuteOff);
            show |= kIndicatorMute;
        } else if (m_muteState == MuteStateOff) {
            m_muteState = MuteStateOn;
            out.Add(SinkMuteOn);
            show |= kIndicatorMute;
        }
    }
    m_toShow |= show;
    out.showMute = show != 0;
}

IHostHidStack* NewTelephonyStack() { return StackMachinery::New<CQMHostStackTelephony>(); }

}  // namespace QM
