// What the three stacks have in common, written once as functions over each
// class's own members (the classes share no base). A family class declares
// the members and befriends StackMachinery, and supplies:
//   static const bool kHasCommandThread;   // Jabra, Logitech
//   static const bool kReadsVendorDevice;  // Revolabs reads both interfaces
//   bool IsTelephony(const hid_device_info&);          // its telephony test
//   void HandleReport(const unsigned char*, int size); // on the reader thread
//   void RunCommand(int code);                         // command thread only
//   void AfterStart();                                 // after a good start
//
// Lock order: m_deviceLock, then m_queueLock, then the condition variable's
// own lock. m_readerLock is never held together with another lock.
#ifndef QMHOST_STACKS_MACHINERY_H
#define QMHOST_STACKS_MACHINERY_H

#include <new>

#include "qmhost/hid.h"
#include "stacks/host_stack.h"
#include "support/condition_variable.h"
#include "support/owners.h"
#include "support/platform.h"

namespace QM {

enum : unsigned short {
    kUsagePageTelephony = 0x000B,
    kUsageHeadset = 0x0005,
    kUsagePageVendor = 0xFF00,
};

// Each device read waits at most this long, so a stop is seen within a pass.
const int kReadTimeoutMs = 100;
const size_t kReportBufferSize = 64;

struct StackMachinery {
    template <typename S>
    static bool Start(S& s, IHostStackSink* sink) {
        s.m_sink = sink;
        if (hid_init() != 0) return false;
        OpenInterfaces(s);

        s.m_readerStop = false;
        bool started = s.m_readerThread.Start(&ReaderLoop<S>, &s);
        if constexpr (S::kHasCommandThread) {
            if (started) {
                s.m_writerStop = false;
                started = s.m_writerThread.Start(&CommandLoop<S>, &s);
            }
        }
        if (!started) {
            // A reader that did start keeps running until the stack goes; the
            // open devices hold their own binding, so it stays safe to read.
            hid_exit();
            return false;
        }
        s.AfterStart();
        return true;
    }

    template <typename S>
    static void OpenInterfaces(S& s) {
        qm::MallocPtr<char> vendorPath, telephonyPath;
        hid_device_info* list = hid_enumerate(0, 0);
        for (const hid_device_info* info = list; info; info = info->next) {
            // A family of vendor 0 takes any vendor's device, and then has
            // no vendor interface.
            if ((s.m_vendorId && info->vendor_id != s.m_vendorId) || !info->path) continue;
            // The last matching interface in enumeration order wins.
            if (info->usage_page == kUsagePageVendor && s.m_vendorId) {
                vendorPath = qm::CopyString(info->path);
            } else if (info->usage_page == kUsagePageTelephony && s.IsTelephony(*info)) {
                telephonyPath = qm::CopyString(info->path);
            }
        }
        hid_free_enumeration(list);
        if (vendorPath) s.m_vendorDevice = hid_open_path(vendorPath.Get());
        if (telephonyPath) s.m_telephonyDevice = hid_open_path(telephonyPath.Get());
    }

    // The destructor's first step; the threads have ended when it returns.
    template <typename S>
    static void Stop(S& s) {
        // Every thread of the family running means Start succeeded, so the
        // stack still holds the binding its hid_init took (a failed Start
        // already gave it back).
        bool holdsBinding = s.m_readerThread.Running();
        if constexpr (S::kHasCommandThread) holdsBinding = holdsBinding && s.m_writerThread.Running();

        {
            qm::ScopedLock lock(s.m_readerLock);
            s.m_readerStop = true;
        }
        s.m_readerThread.Join();
        if constexpr (S::kHasCommandThread) {
            {
                qm::ScopedLock lock(s.m_queueLock);
                s.m_writerStop = true;
            }
            s.m_queueCond.NotifyOne();
            s.m_writerThread.Join();
        }
        // Closed, not only forgotten: a stack switch must not leak handles.
        hid_close(s.m_telephonyDevice);
        hid_close(s.m_vendorDevice);
        s.m_telephonyDevice = nullptr;
        s.m_vendorDevice = nullptr;
        if (holdsBinding) hid_exit();
    }

    template <typename S>
    static void ReaderLoop(void* argument) {
        if (!argument) return;
        S& s = *static_cast<S*>(argument);
        unsigned char buffer[kReportBufferSize];
        for (;;) {
            {
                qm::ScopedLock lock(s.m_readerLock);
                if (s.m_readerStop) return;
            }
            hid_device* devices[2] = {S::kReadsVendorDevice ? s.m_vendorDevice : nullptr, s.m_telephonyDevice};
            int reads = 0;
            int failures = 0;
            for (hid_device* device : devices) {
                if (!device) continue;
                ++reads;
                int n = hid_read_timeout(device, buffer, sizeof(buffer), kReadTimeoutMs);
                if (n > 0) s.HandleReport(buffer, n);
                else if (n < 0) ++failures;
            }
            // Nothing to read, or a device that has gone: pace the loop like a
            // silent device would.
            if (reads == 0 || failures == reads) qm::Api().Sleep(kReadTimeoutMs);
        }
    }

    template <typename S>
    static void CommandLoop(void* argument) {
        if (!argument) return;
        S& s = *static_cast<S*>(argument);
        for (;;) {
            int code;
            {
                qm::ScopedLock lock(s.m_queueLock);
                while (s.m_commands.empty() && !s.m_writerStop) {
                    // A broken wait polls at the reader's pace instead of
                    // spinning.
                    if (!s.m_queueCond.Wait(s.m_queueLock.Native())) {
                        qm::ConditionVariable::BackOff(s.m_queueLock.Native());
                    }
                }
                if (s.m_writerStop) return;  // codes still queued are dropped
                code = s.m_commands.front();
                s.m_commands.pop_front();
            }
            s.RunCommand(code);
            qm::ScopedLock lock(s.m_deviceLock);
            s.m_callState = code;
            if (code == CallRinging) s.m_lastButtons = 0;
        }
    }

    template <typename S>
    static void QueueCommand(S& s, int code) {
        {
            qm::ScopedLock lock(s.m_queueLock);
            PushCommand(s, code);
        }
        s.m_queueCond.NotifyOne();
    }

    // With m_queueLock held. The queue has no bound; only a heap that is
    // exhausted can refuse a code, and then it is dropped, not thrown.
    template <typename S>
    static void PushCommand(S& s, int code) {
        try {
            s.m_commands.push_back(code);
        } catch (const std::bad_alloc&) {
        }
    }

    template <typename S>
    static int GetMuteState(S& s) {
        qm::ScopedLock lock(s.m_stateLock);
        return s.m_muteState;
    }

    // Reports are skipped while the interface is missing; the state change
    // that goes with them stands.
    static void Write(hid_device* device, const unsigned char* report, size_t size) {
        if (device) hid_write(device, report, size);
    }
};

}  // namespace QM

#endif  // QMHOST_STACKS_MACHINERY_H
