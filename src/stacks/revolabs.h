// Revolabs devices (USB vendor 0x2ABF): buttons and mute read from two HID
// interfaces; the client's mute goes to the device's audio capture endpoint,
// not over HID. Reader thread only: nothing is ever written to the device.
#ifndef QMHOST_STACKS_REVOLABS_H
#define QMHOST_STACKS_REVOLABS_H

#include <atomic>

#include "hid/interface_watch.h"
#include "qmhost/hid.h"
#include "stacks/device_choice.h"
#include "stacks/host_stack.h"
#include "support/owners.h"
#include "support/worker_thread.h"

namespace QM {

struct ReportOutcome;

class CQMHostStackRevolabs : public IHostHidStack {
public:
    CQMHostStackRevolabs();
    ~CQMHostStackRevolabs() override;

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

    static const bool kHasCommandThread = false;
    static const bool kReadsVendorDevice = true;

    bool IsTelephony(const hid_device_info& info);
    void ChooseTelephony(unsigned short) {}
    qm::CriticalSection& DevicesLock() { return m_stateLock; }
    qm::CriticalSection& StateLock() { return m_stateLock; }
    void HandleReport(const unsigned char* report, int size, ReportOutcome& out);
    void ShowMute() {}
    void AfterStart() { MuteOff(); }
    void Arrived();
    void Removed();
    DWORD PendingWorkMs();
    void DoPendingWork();
    void SetMute(bool mute);
    void SetCallState(int callState);

    // m_stateLock guards all of the state, the device records, the endpoint
    // work of MuteOn and MuteOff, and the reader's handling of a report.
    IHostStackSink* m_sink;
    qm::CriticalSection m_stateLock;
    std::atomic<int> m_muteState;
    int m_callState;
    unsigned char m_lastButtons;  // kept for the common layout; unused here
    hid_device* m_vendorDevice;
    hid_device* m_telephonyDevice;
    qm::WorkerThread m_readerThread;
    qm::CriticalSection m_readerLock;
    bool m_readerStop;
    qm::UniqueHandle m_stopEvent;       // wakes the reader for m_readerStop
    qm::UniqueHandle m_devicesChanged;  // set by m_watch
    qm::hid::InterfaceWatch m_watch;
    bool m_watching;                    // false: the reader rescans by itself
    int m_vendorId;
    DeviceChoice m_choice;  // the client's audio device
    // Tries left to find the capture endpoint of a device that arrived;
    // the reader's, under m_stateLock.
    int m_endpointTries;
};

}  // namespace QM

#endif  // QMHOST_STACKS_REVOLABS_H
