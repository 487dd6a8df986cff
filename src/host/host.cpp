#include "host/host.h"

#include <new>
#include <string.h>

#include "host/stack_factory.h"
#include "support/diag_trace.h"

namespace QM {

CQMHostHidImp::CQMHostHidImp(IQMHostCallback* callback)
    : m_callback(callback), m_stack(nullptr) {}

CQMHostHidImp::~CQMHostHidImp() { DeleteStack(); }

void CQMHostHidImp::DeleteStack() {
    // m_stack keeps naming the old stack until its threads have ended: a
    // callback already under way may still reach it through Control or Query.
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
    bool started = m_stack->Start(this);
    qm::DiagTrace("SelectStack %s: %s", m_stackId.Get(), started ? "started" : "did not start");
    return started;
}

void CQMHostHidImp::Reserved(int, int) {}

void CQMHostHidImp::Control(int item, const unsigned char* value) {
    if (!value || !m_stack) return;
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
        default: break;
        }
        break;
    default:
        break;
    }
}

bool CQMHostHidImp::Query(int item, unsigned char* value) {
    if (item != HostItemMute || !value || !m_stack) return false;
    switch (m_stack->GetMuteState()) {
    case MuteStateOn: *value = 1; return true;
    case MuteStateOff: *value = 0; return true;
    default: return false;
    }
}

bool CQMHostHidImp::IsReady() { return m_stack ? m_stack->IsReady() : false; }

void CQMHostHidImp::StatusChanged(unsigned char muted) {
    qm::DiagTrace("callback OnStatusChanged(mute, %u)", muted);
    if (m_callback) m_callback->OnStatusChanged(HostItemMute, &muted);
}

void CQMHostHidImp::OnMuteOn() { StatusChanged(1); }
void CQMHostHidImp::OnMuteOff() { StatusChanged(0); }

void CQMHostHidImp::OnAnswer() {
    qm::DiagTrace("callback OnCallAction(answer)");
    if (m_callback) m_callback->OnCallAction(HostActionAnswer, 0);
}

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
