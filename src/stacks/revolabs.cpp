#include "stacks/revolabs.h"

#include <new>

#include "stacks/machinery.h"
#include "stacks/stacks.h"
#include "support/endpoint_mute.h"

namespace QM {
namespace {

const int kRevolabsVendorId = 0x2ABF;
const unsigned short kTelephonyInputLength = 2;  // report id and one byte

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
      m_vendorId(kRevolabsVendorId) {}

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
    qm::SetCaptureEndpointMute(!mute);
    m_muteState = mute ? MuteStateOn : MuteStateOff;
    qm::SetCaptureEndpointMute(mute);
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

int CQMHostStackRevolabs::GetMuteState() { return StackMachinery::GetMuteState(*this); }

void CQMHostStackRevolabs::HandleReport(const unsigned char* report, int size) {
    if (size != 2) return;
    qm::ScopedLock lock(m_stateLock);
    for (const RevolabsReport& row : kReports) {
        if (report[0] != row.id || report[1] != row.value) continue;
        switch (row.event) {
        case EventMuteOn:
            m_muteState = MuteStateOn;
            m_sink->OnMuteOn();
            break;
        case EventMuteOff:
            m_muteState = MuteStateOff;
            m_sink->OnMuteOff();
            break;
        case EventHangUp: m_sink->OnHangUp(); break;
        case EventAnswer: m_sink->OnAnswer(); break;
        }
        return;
    }
}

IHostHidStack* NewRevolabsStack() { return new (std::nothrow) CQMHostStackRevolabs(); }

}  // namespace QM
