// Shared by the fault sweep, the reference models, the stress and the
// device-gone tests: a watchdog that ends a hung test, a client that counts
// its callbacks, the three families' simulated devices, and a kicker that
// keeps a reader from waiting out its 100 ms while its stack is stopped.
#ifndef QMHOST_TESTS_STACKS_PROOF_SUPPORT_H
#define QMHOST_TESTS_STACKS_PROOF_SUPPORT_H

#include <windows.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "qmhost/qmhost.h"
#include "stacks/stack_fixture.h"

namespace proof {

// Ends the process when an armed step outlives its limit: a deadlock must
// fail the run, not stall it until ctest's own time limit.
class Watchdog {
public:
    explicit Watchdog(DWORD limitMs = 30000) : m_limit(limitMs), m_thread([this] { Run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Arm(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_what = what;
        m_deadline = std::chrono::steady_clock::now() + m_limit;
        m_armed = true;
        m_changed.notify_all();
    }
    void Disarm() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        m_changed.notify_all();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_done) {
            if (!m_armed) {
                m_changed.wait(lock);
                continue;
            }
            if (m_changed.wait_until(lock, m_deadline) == std::cv_status::timeout && m_armed && !m_done &&
                std::chrono::steady_clock::now() >= m_deadline) {
                fprintf(stderr, "WATCHDOG: %s did not finish within %ld ms: deadlock or hang\n", m_what.c_str(),
                        static_cast<long>(m_limit.count()));
                fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            }
        }
    }

    std::chrono::milliseconds m_limit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_what;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_armed = false;
    bool m_done = false;
    std::thread m_thread;  // last: starts once the rest is built
};

// The client's callback: counts what arrives, and can re-enter the host.
class Client : public IQMHostCallback {
public:
    void OnCallAction(int action, int reserved) override {
        Arrived();
        if (action == HostActionAnswer) ++answers;
        else if (action == HostActionHangUp) ++hangUps;
        else ++badArguments;
        if (reserved != 0) ++badArguments;
        Reenter(nullptr);
        if (reenter && host) {
            // As a client does: an answer makes the call active, a hang-up ends it.
            unsigned char call = action == HostActionAnswer ? HostCallActive : HostCallIdle;
            host->Control(HostItemCallState, &call);
        }
        ++total;
    }
    void OnStatusChanged(int item, const unsigned char* value) override {
        Arrived();
        if (item == HostItemDevice && value && *value <= 1) {
            ++deviceChanges;
            if (*value == 0) ++devicesGone;
            ++total;
            return;
        }
        if (item != HostItemMute || !value || (*value != 0 && *value != 1)) ++badArguments;
        else if (*value) ++mutesOn;
        else ++mutesOff;
        Reenter(value);
        ++total;
    }

    // The threads that callbacks came on.
    std::vector<DWORD> Threads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

    // Set before the stack starts; read on the reader thread.
    IQMHost* host = nullptr;
    bool reenter = false;
    // Set once DestroyQMHost has returned: a callback after it is counted.
    std::atomic<bool> destroyed{false};

    std::atomic<int> answers{0}, hangUps{0}, mutesOn{0}, mutesOff{0}, deviceChanges{0}, badArguments{0}, total{0};
    std::atomic<int> devicesGone{0};  // the device changes that were removals
    std::atomic<int> lateCallbacks{0};

private:
    void Arrived() {
        if (destroyed) ++lateCallbacks;
        const DWORD me = GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (DWORD t : m_threads) {
            if (t == me) return;
        }
        m_threads.push_back(me);
    }

    std::mutex m_mutex;
    std::vector<DWORD> m_threads;

    // What a client may do inside a callback: ask and answer.
    void Reenter(const unsigned char* value) {
        if (!reenter || !host) return;
        unsigned char muted = 0xEE;
        const bool answered = host->Query(HostItemMute, &muted);
        if (answered ? muted > 1 : muted != 0xEE) ++badArguments;
        if (!host->IsReady()) ++badArguments;  // the stack stays whole while it calls back
        if (value) host->Control(HostItemMute, value);
    }
};

inline void SetCall(IQMHost* host, unsigned char value) { host->Control(HostItemCallState, &value); }
inline void SetMute(IQMHost* host, unsigned char value) { host->Control(HostItemMute, &value); }

const unsigned short kJabraVid = 0x0B0E;
const unsigned short kLogitechVid = 0x046D;
const unsigned short kRevolabsVid = 0x2ABF;
const unsigned short kLogitechBitmaskPid = 0x084C;
const unsigned short kLogitechSeparatePid = 0x0867;

inline sim::DeviceConfig JabraTelephony() {
    return {.path = sim::HidPath(kJabraVid, 0x0412, 3), .vendorId = kJabraVid, .productId = 0x0412,
            .usagePage = 0x000B, .usage = 0x0005, .inputReportLength = 3, .outputReportLength = 3,
            .product = L"Jabra Speak 510"};
}
inline sim::DeviceConfig JabraVendor() {
    return {.path = sim::HidPath(kJabraVid, 0x0412, 5), .vendorId = kJabraVid, .productId = 0x0412,
            .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 64, .outputReportLength = 64};
}
inline sim::DeviceConfig LogitechTelephony(unsigned short productId) {
    return {.path = sim::HidPath(kLogitechVid, productId, 2), .vendorId = kLogitechVid, .productId = productId,
            .usagePage = 0x000B, .usage = 0x0005, .inputReportLength = 2, .outputReportLength = 2,
            .manufacturer = L"Logitech"};
}
inline sim::DeviceConfig RevolabsVendor() {
    return {.path = sim::HidPath(kRevolabsVid, 0x0101, 4), .vendorId = kRevolabsVid, .productId = 0x0101,
            .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 2, .outputReportLength = 0};
}
inline sim::DeviceConfig RevolabsTelephony() {
    return {.path = sim::HidPath(kRevolabsVid, 0x0101, 3), .vendorId = kRevolabsVid, .productId = 0x0101,
            .usagePage = 0x000B, .usage = 0x0001, .inputReportLength = 2, .outputReportLength = 0};
}

// What a device that arrives is sent for the call state and the mute, by
// family (Revolabs: nothing; its mute goes to the capture endpoint). The
// telephony stack's is the standard headset's report 2 (Mute bit 0,
// Off-Hook bit 1, Ring bit 2).
enum class Arriving { Jabra, LogitechBitmask, LogitechSeparate, Revolabs, Telephony };

inline std::vector<sim::Report> ArrivalReports(Arriving family, unsigned char call, bool muted) {
    const unsigned char m = muted ? 1 : 0;
    switch (family) {
    case Arriving::Jabra: {
        std::vector<sim::Report> r;
        // Each report the whole state: Off-Hook 01, Mute 02, Ring 04.
        const unsigned char callLeds = call == HostCallRinging ? 0x04 : call == HostCallActive ? 0x01 : 0x00;
        if (call == HostCallRinging) r = {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}};
        else if (call == HostCallActive) r = {{0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}};
        else r = {{0x02, 0x00, 0x00}};
        if (muted) r.push_back({0x02, static_cast<unsigned char>(callLeds | 0x02), 0x00});
        return r;
    }
    case Arriving::LogitechBitmask: {
        const unsigned char bits = call == HostCallRinging ? 0x04 : call == HostCallActive ? 0x02 : 0x00;
        return {{0x31, static_cast<unsigned char>(bits | m)}};
    }
    case Arriving::LogitechSeparate:
        if (call == HostCallRinging) return {{0x17, 0x00}, {0x20, 0x00}, {0x18, 0x01}, {0x09, m}};
        if (call == HostCallActive) return {{0x17, 0x01}, {0x18, 0x00}, {0x09, m}};
        return {{0x17, 0x00}, {0x18, 0x00}, {0x09, m}};
    case Arriving::Revolabs: return {};
    case Arriving::Telephony: {
        const unsigned char bits = static_cast<unsigned char>(
            m | (call == HostCallActive ? 0x02 : 0) | (call == HostCallRinging ? 0x04 : 0));
        return {{0x02, bits}};
    }
    }
    return {};
}

// Pushes a report that every family ignores into each device while a stack
// stops, so its reader sees the stop request at once instead of after its
// read's 100 ms: it keeps hundreds of stops within the time budget.
class Kicker {
public:
    explicit Kicker(std::vector<sim::Device*> devices) : m_devices(std::move(devices)) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                for (sim::Device* d : m_devices) {
                    if (!d->ReadPending()) continue;
                    // Report id 0x7F: no family acts on it.
                    d->PushInput({0x7F, 0x00, 0x00});
                }
                Sleep(1);
            }
        });
    }
    ~Kicker() {
        m_stop = true;
        m_thread.join();
    }
    Kicker(const Kicker&) = delete;
    Kicker& operator=(const Kicker&) = delete;

private:
    std::vector<sim::Device*> m_devices;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace proof

#endif  // QMHOST_TESTS_STACKS_PROOF_SUPPORT_H
