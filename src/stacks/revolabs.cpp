#include "stacks/revolabs.h"

#include <mmdeviceapi.h>

#include "stacks/families.h"
#include "stacks/stacks.h"
#include "support/endpoint_mute.h"
#include "support/platform.h"

namespace QM {
namespace {

const int kRevolabsVendorId = FamilyOf(kFamilyRevolabs).vendorId;
const unsigned short kTelephonyInputLength = 2;  // report id and one byte

// The audio endpoint of a device that arrives may come some seconds after
// its HID interface: it is looked for at once and then once a second, for
// up to ten seconds.
const int kEndpointTries = 11;
const DWORD kEndpointRetryMs = 1000;

// Two-byte input reports, compared as a whole pair.
enum RevolabsEvent { EventMuteOn, EventMuteOff, EventHangUp, EventAnswer };
struct RevolabsReport {
    unsigned char id;
    unsigned char value;
    RevolabsEvent event;
};
const RevolabsReport kReports[] = {
    {0x02, 0x02, EventMuteOn},
    {0x02, 0x00, EventMuteOff},
    {0x02, 0x01, EventHangUp},
    {0x02, 0x04, EventAnswer},
};

}  // namespace

CQMHostStackRevolabs::CQMHostStackRevolabs() : m_core(kRevolabsVendorId), m_endpointTries(0) {
    m_choice.ReadContainersAlways();
}

CQMHostStackRevolabs::~CQMHostStackRevolabs() { StackMachinery::Stop(*this); }

bool CQMHostStackRevolabs::IsReady() { return true; }

bool CQMHostStackRevolabs::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

bool CQMHostStackRevolabs::IsTelephony(const hid_device_info& info) {
    if (info.input_report_length == kTelephonyInputLength) return true;
    qm::DiagTrace("stack %p: passes over %s: its input report is %u bytes, not %u", static_cast<void*>(this),
                  info.path, info.input_report_length, kTelephonyInputLength);
    return false;
}

// Query answers the mute from the call on; the endpoint follows on the
// command thread, whatever apartment the calling thread is in.
void CQMHostStackRevolabs::MuteOn() { StackMachinery::CommandMute(*this, MuteStateOn); }
void CQMHostStackRevolabs::MuteOff() { StackMachinery::CommandMute(*this, MuteStateOff); }

void CQMHostStackRevolabs::SetCallState(int callState) {
    qm::ScopedLock lock(m_core.stateLock);
    m_core.callState = callState;
}

void CQMHostStackRevolabs::SetCallIdle() { SetCallState(CallIdle); }
void CQMHostStackRevolabs::SetCallActive() { SetCallState(CallActive); }
void CQMHostStackRevolabs::SetCallRinging() { SetCallState(CallRinging); }
void CQMHostStackRevolabs::SetCallHeld() { SetCallState(CallHeld); }

// A device that arrived: its capture endpoint takes the mute state once it
// can be found (Dispatch queues the arrival's work).
void CQMHostStackRevolabs::Arrived() {
    qm::ScopedLock lock(m_core.stateLock);
    m_endpointTries = kEndpointTries;
}

void CQMHostStackRevolabs::Removed() {
    qm::ScopedLock lock(m_core.stateLock);
    m_endpointTries = 0;
}

DWORD CQMHostStackRevolabs::PendingWorkMs() {
    qm::ScopedLock lock(m_core.stateLock);
    return m_endpointTries > 0 ? kEndpointRetryMs : INFINITE;
}

// A retry with no tries left (the look found the endpoint meanwhile) queues
// nothing: an arrival look would stand in the way of the client's mute.
void CQMHostStackRevolabs::DoPendingWork() {
    {
        qm::ScopedLock lock(m_core.stateLock);
        if (m_endpointTries <= 0) return;
    }
    StackMachinery::QueueWork(*this, kWorkArrival);
}

namespace {

enum EndpointAction : unsigned char { ActionUnmute, ActionMute, ActionFind };

}  // namespace

// The endpoint passes through the opposite state first, so it sees a change
// even when it already had the wanted one.
void CQMHostStackRevolabs::Plan(unsigned work, CommandPlan& plan) {
    if (work == kWorkArrival) {
        plan.Add(work, 1, ActionFind);
        return;
    }
    if (work != kWorkMute) return;
    const bool mute = m_core.muteState == MuteStateOn;
    plan.Add(work, 1, mute ? ActionUnmute : ActionMute);
    plan.Add(work, 1, mute ? ActionMute : ActionUnmute);
}

// A device that arrived: one look for its endpoint, which then takes the
// mute state, the opposite first as MuteOn and MuteOff do.
bool CQMHostStackRevolabs::Perform(const CommandStep& step) {
    if (step.bytes[0] != ActionFind) {
        // The endpoint in the container of the device held.
        const qm::ContainerId container = m_choice.HeldContainer();
        qm::SetCaptureEndpointMute(step.bytes[0] == ActionMute, &container);
        return true;
    }
    bool mute;
    {
        qm::ScopedLock lock(m_core.stateLock);
        if (m_endpointTries <= 0) return true;
        --m_endpointTries;
        mute = m_core.muteState == MuteStateOn;
    }
    bool found = false;
    const qm::ContainerId container = m_choice.HeldContainer();
    if (qm::IsCoreAudioAvailable()) {
        qm::ComPtr<IMMDevice> endpoint;
        found = qm::FindCaptureEndpoint(endpoint.Put(), &container) == 0 && endpoint;
    }
    if (!found) return true;
    qm::SetCaptureEndpointMute(!mute, &container);
    qm::SetCaptureEndpointMute(mute, &container);
    qm::ScopedLock lock(m_core.stateLock);
    m_endpointTries = 0;
    return true;
}

int CQMHostStackRevolabs::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackRevolabs::HasDevice() { return StackMachinery::HasDevice(*this); }

void CQMHostStackRevolabs::SetAudioDevice(const wchar_t* idOrName) { StackMachinery::SetAudioDevice(*this, idOrName); }

bool CQMHostStackRevolabs::HoldsChosenDevice() { return StackMachinery::HoldsChosenDevice(*this); }

void CQMHostStackRevolabs::HandleReport(const unsigned char* report, int size, ReportOutcome& out) {
    out.why = "not a telephony control: the family's are 02 00, 02 01, 02 02 and 02 04";
    if (size != 2) return;
    qm::ScopedLock lock(m_core.stateLock);
    for (const RevolabsReport& row : kReports) {
        if (report[0] != row.id || report[1] != row.value) continue;
        switch (row.event) {
        case EventMuteOn:
            m_core.muteState = MuteStateOn;
            out.Add(SinkMuteOn);
            break;
        case EventMuteOff:
            m_core.muteState = MuteStateOff;
            out.Add(SinkMuteOff);
            break;
        case EventHangUp: out.Add(SinkHangUp); break;
        case EventAnswer: out.Add(SinkAnswer); break;
        }
        return;
    }
}

IHostHidStack* NewRevolabsStack() { return StackMachinery::New<CQMHostStackRevolabs>(); }

}  // namespace QM
