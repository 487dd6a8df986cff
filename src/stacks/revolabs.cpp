#include "stacks/revolabs.h"

#include <mmdeviceapi.h>

#include "stacks/machinery.h"
#include "stacks/stacks.h"
#include "support/endpoint_mute.h"
#include "support/platform.h"

namespace QM {
namespace {

const int kRevolabsVendorId = 0x2ABF;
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

CQMHostStackRevolabs::CQMHostStackRevolabs()
    : m_sink(nullptr),
      m_muteState(MuteStateUnknown),
      m_callState(0),
      m_lastButtons(0),
      m_vendorDevice(nullptr),
      m_telephonyDevice(nullptr),
      m_readerStop(false),
      m_watching(false),
      m_vendorId(kRevolabsVendorId),
      m_endpointTries(0) {
    m_choice.ReadContainersAlways();
}

CQMHostStackRevolabs::~CQMHostStackRevolabs() { StackMachinery::Stop(*this); }

bool CQMHostStackRevolabs::IsReady() { return true; }

bool CQMHostStackRevolabs::Start(IHostStackSink* sink) { return StackMachinery::Start(*this, sink); }

bool CQMHostStackRevolabs::IsTelephony(const hid_device_info& info) {
    return info.input_report_length == kTelephonyInputLength;
}

// The endpoint passes through the opposite state first, so it sees a change
// even when it already had the wanted one.
void CQMHostStackRevolabs::SetMute(bool mute) {
    qm::ScopedLock lock(m_stateLock);
    const qm::ContainerId container = m_choice.HeldContainer();
    qm::SetCaptureEndpointMute(!mute, &container);
    m_muteState = mute ? MuteStateOn : MuteStateOff;
    qm::SetCaptureEndpointMute(mute, &container);
}

void CQMHostStackRevolabs::MuteOn() { SetMute(true); }
void CQMHostStackRevolabs::MuteOff() { SetMute(false); }

void CQMHostStackRevolabs::SetCallState(int callState) {
    qm::ScopedLock lock(m_stateLock);
    m_callState = callState;
}

void CQMHostStackRevolabs::SetCallIdle() { SetCallState(CallIdle); }
void CQMHostStackRevolabs::SetCallActive() { SetCallState(CallActive); }
void CQMHostStackRevolabs::SetCallRinging() { SetCallState(CallRinging); }

// A device that arrived: its capture endpoint takes the mute state, the
// opposite first as MuteOn and MuteOff do, once it can be found.
void CQMHostStackRevolabs::Arrived() {
    {
        qm::ScopedLock lock(m_stateLock);
        m_endpointTries = kEndpointTries;
    }
    DoPendingWork();
}

void CQMHostStackRevolabs::Removed() {
    qm::ScopedLock lock(m_stateLock);
    m_endpointTries = 0;
}

DWORD CQMHostStackRevolabs::PendingWorkMs() {
    qm::ScopedLock lock(m_stateLock);
    return m_endpointTries > 0 ? kEndpointRetryMs : INFINITE;
}

// On the reader thread, which has no apartment of its own: one is opened for
// the endpoint's work alone.
void CQMHostStackRevolabs::DoPendingWork() {
    qm::ScopedLock lock(m_stateLock);
    if (m_endpointTries <= 0) return;
    --m_endpointTries;
    const HRESULT apartment = qm::Api().CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(apartment)) return;
    bool found = false;
    const qm::ContainerId container = m_choice.HeldContainer();
    if (qm::IsCoreAudioAvailable()) {
        qm::ComPtr<IMMDevice> endpoint;
        found = qm::FindCaptureEndpoint(endpoint.Put(), &container) == 0 && endpoint;
    }
    if (found) {
        const bool mute = m_muteState == MuteStateOn;
        qm::SetCaptureEndpointMute(!mute, &container);
        qm::SetCaptureEndpointMute(mute, &container);
        m_endpointTries = 0;
    }
    qm::Api().CoUninitialize();
}

int CQMHostStackRevolabs::GetMuteState() { return StackMachinery::GetMuteState(*this); }

bool CQMHostStackRevolabs::HasDevice() { return StackMachinery::HasDevice(*this); }

void CQMHostStackRevolabs::SetAudioDevice(const wchar_t* idOrName) { StackMachinery::SetAudioDevice(*this, idOrName); }

bool CQMHostStackRevolabs::HoldsChosenDevice() { return StackMachinery::HoldsChosenDevice(*this); }

void CQMHostStackRevolabs::HandleReport(const unsigned char* report, int size, ReportOutcome& out) {
    if (size != 2) return;
    qm::ScopedLock lock(m_stateLock);
    for (const RevolabsReport& row : kReports) {
        if (report[0] != row.id || report[1] != row.value) continue;
        switch (row.event) {
        case EventMuteOn:
            m_muteState = MuteStateOn;
            out.Add(SinkMuteOn);
            break;
        case EventMuteOff:
            m_muteState = MuteStateOff;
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
