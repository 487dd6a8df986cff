// Any headset or speakerphone, of any vendor, that describes its call
// controls with the standard Telephony Device usages and its indicators with
// the LED page; report ids, bit positions and report lengths come from the
// device's own descriptor (TelephonyLayout).
#ifndef QMHOST_STACKS_TELEPHONY_H
#define QMHOST_STACKS_TELEPHONY_H

#include <atomic>
#include <deque>

#include "hid/interface_watch.h"
#include "hid/parser.h"
#include "qmhost/hid.h"
#include "stacks/device_choice.h"
#include "stacks/host_stack.h"
#include "stacks/telephony_layout.h"
#include "support/condition_variable.h"
#include "support/owners.h"
#include "support/worker_thread.h"

namespace QM {

struct ReportOutcome;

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
    bool HasDevice() override;
    void SetAudioDevice(const wchar_t* idOrName) override;
    bool HoldsChosenDevice() override;

private:
    friend struct StackMachinery;
    friend struct StackProbe;  // tests

    static const bool kHasCommandThread = true;
    static const bool kReadsVendorDevice = false;

    bool IsTelephony(const hid_device_info& info);
    void ChooseTelephony(unsigned short productId);
    qm::CriticalSection& DevicesLock() { return m_writeLock; }
    qm::CriticalSection& StateLock() { return m_deviceLock; }
    void HandleReport(const unsigned char* report, int size, ReportOutcome& out);
    void ShowMute();
    void RunCommand(int code);
    void AfterStart();
    void Arrived();
    void Removed() {}
    DWORD PendingWorkMs() { return INFINITE; }
    void DoPendingWork() {}

    void SetMute(int muteState);
    // With m_writeLock held: writes each output report that holds one of
    // the indicators in `which`, the mute as it is now.
    void Show(unsigned which);
    void SetCallIndicators(unsigned values);

    IHostStackSink* m_sink;
    qm::CriticalSection m_stateLock;
    std::atomic<int> m_muteState;
    int m_callState;
    unsigned char m_lastButtons;
    hid_device* m_vendorDevice;  // never opened: a vendor of its own it has not
    hid_device* m_telephonyDevice;
    qm::WorkerThread m_readerThread;
    qm::CriticalSection m_readerLock;
    bool m_readerStop;
    qm::UniqueHandle m_stopEvent;       // wakes the reader for m_readerStop
    qm::UniqueHandle m_devicesChanged;  // set by m_watch
    qm::hid::InterfaceWatch m_watch;
    bool m_watching;                    // false: the reader rescans by itself
    qm::WorkerThread m_writerThread;
    qm::CriticalSection m_queueLock;
    qm::ConditionVariable m_queueCond;
    bool m_writerStop;
    std::deque<int> m_commands;
    qm::CriticalSection m_deviceLock;
    // Held across each output report and while the device records change;
    // m_deviceLock is taken inside it, never around.
    qm::CriticalSection m_writeLock;
    int m_vendorId;  // 0: any vendor
    DeviceChoice m_choice;  // the client's audio device

    // Bound apart from the HID family; outlives the layouts' preparsed data.
    qm::hid::Parser m_parser;
    // The layout of the interface the last telephony test passed, taken for
    // the device when it is chosen (enumerating thread only).
    TelephonyLayout m_candidate;
    // The telephony interface's layout: swapped in under both locks; its
    // input decoded under m_deviceLock, its output reports built under
    // m_writeLock.
    TelephonyLayout m_layout;
    // Under m_writeLock: the call indicators last set (kIndicatorRing,
    // kIndicatorOffHook), and those a report's decision left to show.
    unsigned m_callIndicators;
    unsigned m_toShow;
    // Under m_deviceLock: the controls' last reported states, one bit per
    // Control. Not m_lastButtons: a ringing call must not forget a hook
    // already off.
    unsigned char m_controls;
};

}  // namespace QM

#endif  // QMHOST_STACKS_TELEPHONY_H
