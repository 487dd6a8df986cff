// Sleep and resume as the system tells them. A message-only window hears no
// WM_POWERBROADCAST, so the watch registers a callback: user32's
// RegisterSuspendResumeNotification with DEVICE_NOTIFY_CALLBACK (Windows 8
// and later), else powrprof's PowerRegisterSuspendResumeNotification, both
// found at run time. The callback comes on a thread of the system's and only
// sets the owner's event on a resume; a platform with neither function (Wine
// may lack them) registers nothing, and nothing fails.
#ifndef QMHOST_SUPPORT_POWER_WATCH_H
#define QMHOST_SUPPORT_POWER_WATCH_H

#include <windows.h>

#include <atomic>

#include "support/owners.h"

namespace qm {

class PowerWatch {
public:
    PowerWatch() = default;
    ~PowerWatch() { Stop(); }
    PowerWatch(const PowerWatch&) = delete;
    PowerWatch& operator=(const PowerWatch&) = delete;

    // Registers for the notifications; `resumed` is set on each resume from
    // sleep or hibernation. False when nothing could be registered.
    bool Start(HANDLE resumed);
    // No callback runs once it returns.
    void Stop();
    bool Registered() const { return m_registration != nullptr; }

private:
    static ULONG CALLBACK Callback(PVOID context, ULONG type, PVOID setting);
    bool StartUser32();
    bool StartPowrprof();

    // DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS: the system reads it at the
    // registration.
    struct Subscribe {
        ULONG(CALLBACK* callback)(PVOID context, ULONG type, PVOID setting);
        PVOID context;
    };
    Subscribe m_subscribe = {};
    HANDLE m_resumed = nullptr;
    UniqueModule m_module;
    void* m_registration = nullptr;
    BOOL(WINAPI* m_unregisterUser32)(void*) = nullptr;
    DWORD(WINAPI* m_unregisterPowrprof)(void*) = nullptr;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_inFlight{0};
};

}  // namespace qm

#endif  // QMHOST_SUPPORT_POWER_WATCH_H
