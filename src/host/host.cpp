#include "host/host.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "host/stack_factory.h"
#include "support/diag_trace.h"

namespace QM {

CQMHostHidImp::CQMHostHidImp(IQMHostCallback* callback)
    : m_callback(callback), m_stack(nullptr), m_deviceReports(false), m_callActions(false) {}

CQMHostHidImp::~CQMHostHidImp() { DeleteStack(); }

void CQMHostHidImp::DeleteStack() {
    // m_stack keeps naming the old stack until its threads have ended: a
    // callback already under way may still reach it through Control or Query.
    // From inside a callback of the stack, the deletion ends its other
    // threads and leaves the reader to end once the callback returns.
    if (!m_stack) return;
    delete m_stack;
    m_stack = nullptr;
}

bool CQMHostHidImp::SelectStack(const char* stackId) {
    if (!stackId) return false;
    if (strcmp(stackId, m_stackId ? m_stackId.Get() : "") == 0) return false;

    DeleteStack();
    m_stackId = qm::CopyString(stackId);
    // Without memory for the identifier nothing can be created either; the
    // empty identifier stays, so the next selection tries again.
    if (!m_stackId) return false;

    IHostHidStack* stack = CreateStack(m_stackId.Get());
    if (!stack) return false;  // names no stack, or no memory
    m_stack = stack;
    {
        qm::ScopedLock lock(m_audioLock);
        if (m_audioDevice) m_stack->SetAudioDevice(m_audioDevice.Get());
    }
    bool started = m_stack->Start(this);
    qm::DiagTrace("SelectStack %s: %s", m_stackId.Get(), started ? "started" : "did not start");
    return started;
}

void CQMHostHidImp::Reserved(int, int) {}

namespace {

const size_t kAudioDeviceMaxChars = 1023;

}  // namespace

// The string may sit at any address: it is read a byte pair at a time.
void CQMHostHidImp::SetAudioDevice(const unsigned char* value) {
    size_t length = 0;
    wchar_t c = 0;
    if (value) {
        for (;; ++length) {
            if (length > kAudioDeviceMaxChars) {
                qm::DiagTrace("Control(audio device): no terminator within %u characters; ignored",
                              static_cast<unsigned>(kAudioDeviceMaxChars));
                return;
            }
            memcpy(&c, value + length * sizeof(wchar_t), sizeof(wchar_t));
            if (!c) break;
        }
    }
    qm::MallocPtr<wchar_t> copy;
    if (length) {
        copy = qm::MallocPtr<wchar_t>(malloc((length + 1) * sizeof(wchar_t)));
        if (!copy) return;
        memcpy(copy.Get(), value, length * sizeof(wchar_t));
        copy.Get()[length] = 0;
    }
    qm::DiagTrace("Control(audio device): %s", length ? "a device named" : "none: the rule without a choice");
    qm::ScopedLock lock(m_audioLock);
    m_audioDevice = std::move(copy);
    if (m_stack) m_stack->SetAudioDevice(m_audioDevice.Get());
}

void CQMHostHidImp::Control(int item, const unsigned char* value) {
    // A host setting too, and the one item a null value means something for.
    if (item == HostItemAudioDevice) {
        SetAudioDevice(value);
        return;
    }
    if (!value) return;
    // A host setting: it holds with or without a stack, across switches.
    if (item == HostItemDevice) {
        m_deviceReports = *value != 0;
        return;
    }
    if (item == HostItemCallActions) {
        m_callActions = *value != 0;
        return;
    }
    if (!m_stack) return;
    switch (item) {
    case HostItemMute:
        if (*value) m_stack->MuteOn();
        else m_stack->MuteOff();
        break;
    case HostItemCallState:
        switch (*value) {
        case HostCallRinging: m_stack->SetCallRinging(); break;
        case HostCallActive: m_stack->SetCallActive(); break;
        case HostCallIdle: m_stack->SetCallIdle(); break;
        case HostCallHeld: m_stack->SetCallHeld(); break;
        default: break;
        }
        break;
    default:
        break;
    }
}

bool CQMHostHidImp::Query(int item, unsigned char* value) {
    if (!value || !m_stack) return false;
    if (item == HostItemDevice) {
        *value = m_stack->HasDevice() ? 1 : 0;
        return true;
    }
    if (item == HostItemAudioDevice) {
        *value = m_stack->HoldsChosenDevice() ? 1 : 0;
        return true;
    }
    if (item == HostItemCallActions) {
        *value = static_cast<unsigned char>(m_stack->CallActions());
        return true;
    }
    if (item != HostItemMute) return false;
    switch (m_stack->GetMuteState()) {
    case MuteStateOn: *value = 1; return true;
    case MuteStateOff: *value = 0; return true;
    default: return false;
    }
}

bool CQMHostHidImp::IsReady() { return m_stack ? m_stack->IsReady() : false; }

// Nothing of the host is touched once the callback has been made: the
// client may have destroyed it from inside.
void CQMHostHidImp::StatusChanged(int item, unsigned char value) {
    qm::DiagTrace("callback OnStatusChanged(%s, %u)", item == HostItemMute ? "mute" : "device", value);
    if (m_callback) m_callback->OnStatusChanged(item, &value);
}

void CQMHostHidImp::OnMuteOn() { StatusChanged(HostItemMute, 1); }
void CQMHostHidImp::OnMuteOff() { StatusChanged(HostItemMute, 0); }

void CQMHostHidImp::OnDeviceChanged(bool present) {
    if (m_deviceReports) StatusChanged(HostItemDevice, present ? 1 : 0);
}

void CQMHostHidImp::OnAnswer() {
    qm::DiagTrace("callback OnCallAction(answer)");
    if (m_callback) m_callback->OnCallAction(HostActionAnswer, 0);
}

// A client that did not ask may take any action but answer as a hang-up:
// it hears none of these.
void CQMHostHidImp::CallAction(int action, const char* name) {
    if (!m_callActions) {
        qm::DiagTrace("no callback for %s: the client did not ask for call actions", name);
        return;
    }
    qm::DiagTrace("callback OnCallAction(%s)", name);
    if (m_callback) m_callback->OnCallAction(action, 0);
}

void CQMHostHidImp::OnHold() { CallAction(HostActionHold, "hold"); }
void CQMHostHidImp::OnResume() { CallAction(HostActionResume, "resume"); }
void CQMHostHidImp::OnRedial() { CallAction(HostActionRedial, "redial"); }

void CQMHostHidImp::OnHangUp() {
    qm::DiagTrace("callback OnCallAction(hang up)");
    if (m_callback) m_callback->OnCallAction(HostActionHangUp, 0);
}

}  // namespace QM

extern "C" IQMHost* QMHOST_CALL CreateQMHost(IQMHostCallback* callback) {
    if (!callback) return nullptr;
    return new (std::nothrow) QM::CQMHostHidImp(callback);
}

extern "C" void QMHOST_CALL DestroyQMHost(IQMHost* host) { delete host; }
