// The host object that the client drives.
#ifndef QMHOST_HOST_HOST_H
#define QMHOST_HOST_HOST_H

#include <atomic>

#include "qmhost/qmhost.h"
#include "stacks/host_stack.h"
#include "support/owners.h"

namespace QM {

// IQMHost first, the sink second: the client sees the IQMHost pointer.
class CQMHostHidImp : public IQMHost, public IHostStackSink {
public:
    explicit CQMHostHidImp(IQMHostCallback* callback);
    ~CQMHostHidImp() override;

    bool SelectStack(const char* stackId) override;
    void Reserved(int, int) override;
    void Control(int item, const unsigned char* value) override;
    bool Query(int item, unsigned char* value) override;
    bool IsReady() override;

    void OnMuteOn() override;
    void OnMuteOff() override;
    void OnAnswer() override;
    void OnHangUp() override;
    void OnDeviceChanged(bool present) override;
    void OnHold() override;
    void OnResume() override;
    void OnRedial() override;

    // Not part of the client's interface (non-virtual): lets tests look at
    // the stack in place.
    IHostHidStack* StackForTesting() const { return m_stack; }

private:
    CQMHostHidImp(const CQMHostHidImp&) = delete;
    CQMHostHidImp& operator=(const CQMHostHidImp&) = delete;

    void DeleteStack();
    void StatusChanged(int item, unsigned char value);
    void SetAudioDevice(const unsigned char* value);
    void CallAction(int action, const char* name);

    IQMHostCallback* m_callback;  // not owned
    qm::MallocPtr<char> m_stackId;  // null is the empty identifier
    IHostHidStack* m_stack;       // owned
    // Whether the client asked for HostItemDevice callbacks; set on a client
    // thread, read on the reader thread.
    std::atomic<bool> m_deviceReports;
    // Whether the client asked for hold, resume and redial; the same.
    std::atomic<bool> m_callActions;
    // HostItemAudioDevice's string, the host's own copy; null: none. Under
    // m_audioLock, which Control may take on several threads at once; the
    // stack's own copy is made under it too, so the stack ends with the
    // host's last.
    qm::CriticalSection m_audioLock;
    qm::MallocPtr<wchar_t> m_audioDevice;
};

}  // namespace QM

#endif  // QMHOST_HOST_HOST_H
