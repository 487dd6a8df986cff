// Any headset or speakerphone, of any vendor, that describes its call
// controls with the standard Telephony Device usages and its indicators with
// the LED page; report ids, bit positions and report lengths come from the
// device's own descriptor (TelephonyLayout).
#ifndef QMHOST_STACKS_TELEPHONY_H
#define QMHOST_STACKS_TELEPHONY_H

#include <atomic>
#include <deque>

#include "hid/parser.h"
#include "qmhost/hid.h"
#include "stacks/host_stack.h"
#include "stacks/telephony_layout.h"
#include "support/condition_variable.h"
#include "support/owners.h"
#include "support/worker_thread.h"

namespace QM {

class CQMHostStackTelephony : public IHostHidStack {
public:
    CQMHostStackTelephony();
    ~CQMHostStackTelephony() override;

    bool IsReady() override;
    bool Start(IHostStackSink* sink) override;
    void MuteOn() override;
    void MuteOff() override;
    void SetCallIdle() override;
    void SetCallActive() override;
    void SetCallRinging() override;
    int GetMuteState() override;

private:
    friend struct StackMachinery;
    friend struct StackProbe;  // tests

    static const bool kHasCommandThread = true;
    static const bool kReadsVendorDevice = false;

    bool IsTelephony(const hid_device_info& info);
    void HandleReport(const unsigned char* report, int size);
    void RunCommand(int code);
    void AfterStart();

    // Sets the indicators in `which` to `values` and writes each report
    // that holds one of them.
    void Show(unsigned which, unsigned values);
    void Answered();
    void HungUp();
    void MutePressed();

    IHostStackSink* m_sink;
    qm::CriticalSection m_stateLock;
    std::atomic<int> m_muteState;
    int m_callState;
    unsigned char m_lastButtons;
    hid_device* m_vendorDevice;   // never opened: no vendor interface of its own
    hid_device* m_telephonyDevice;
    qm::WorkerThread m_readerThread;
    qm::CriticalSection m_readerLock;
    bool m_readerStop;
    qm::WorkerThread m_writerThread;
    qm::CriticalSection m_queueLock;
    qm::ConditionVariable m_queueCond;
    bool m_writerStop;
    std::deque<int> m_commands;
    qm::CriticalSection m_deviceLock;
    int m_vendorId;  // 0: any vendor

    // Bound apart from the HID family; outlives the layout's preparsed data.
    qm::hid::Parser m_parser;
    // The telephony interface's layout: written while the interfaces are
    // opened, before the threads run; its reports are built under
    // m_outputLock, its input decoded under m_deviceLock.
    TelephonyLayout m_layout;
    // Guards m_indicators and the layout's output reports, so two writers
    // of one shared report never drop each other's indicator. Taken last.
    qm::CriticalSection m_outputLock;
    unsigned m_indicators;
    // The controls' last reported states, one bit per Control (m_deviceLock).
    // Not m_lastButtons: a ringing call must not forget a hook already off.
    unsigned char m_controls;
};

}  // namespace QM

#endif  // QMHOST_STACKS_TELEPHONY_H
