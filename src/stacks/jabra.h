// Jabra speakerphones (USB vendor 0x0B0E).
#ifndef QMHOST_STACKS_JABRA_H
#define QMHOST_STACKS_JABRA_H

#include <atomic>
#include <deque>

#include "hid/interface_watch.h"
#include "qmhost/hid.h"
#include "stacks/device_choice.h"
#include "stacks/host_stack.h"
#include "support/condition_variable.h"
#include "support/owners.h"
#include "support/worker_thread.h"

namespace QM {

struct ReportOutcome;

class CQMHostStackJabra : public IHostHidStack {
public:
    CQMHostStackJabra();
    ~CQMHostStackJabra() override;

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
    void ChooseTelephony(unsigned short) {}
    qm::CriticalSection& DevicesLock() { return m_writeLock; }
    qm::CriticalSection& StateLock() { return m_deviceLock; }
    void HandleReport(const unsigned char* report, int size, ReportOutcome& out);
    void ShowMute();
    void RunCommand(int code);
    void Arrived();
    void ShowState();
    void WriteCallReports(int callState);
    void Removed() {}
    DWORD PendingWorkMs() { return INFINITE; }
    void DoPendingWork() {}
    void SetMute(int muteState);
    void AfterStart() {}
    void Write(const unsigned char (&report)[3]);

    IHostStackSink* m_sink;
    qm::CriticalSection m_stateLock;
    std::atomic<int> m_muteState;
    int m_callState;
    unsigned char m_lastButtons;
    hid_device* m_vendorDevice;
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
    // Held across each output report (writes are bounded) and while the
    // device records change; m_deviceLock is taken inside it, never around.
    qm::CriticalSection m_writeLock;
    int m_vendorId;
    DeviceChoice m_choice;  // the client's audio device
};

}  // namespace QM

#endif  // QMHOST_STACKS_JABRA_H
