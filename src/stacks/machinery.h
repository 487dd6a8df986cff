// What the stacks have in common, written once as functions over each
// class's own members (the classes share no base). A family class declares
// the members and befriends StackMachinery, and supplies:
//   static const bool kHasCommandThread;   // Jabra, Logitech
//   static const bool kReadsVendorDevice;  // Revolabs reads both interfaces
//   bool IsTelephony(const hid_device_info&);   // its telephony test
//   void ChooseTelephony(unsigned short productId);  // traits of the chosen one
//   qm::CriticalSection& DevicesLock();  // the device records and the writes
//   qm::CriticalSection& StateLock();    // the call and mute state
//   // On the reader thread: decides under the family's lock what a report
//   // changes, and leaves the sink calls to make in `out`.
//   void HandleReport(const unsigned char*, int size, ReportOutcome& out);
//   void ShowMute();                 // the mute indicator, after a toggle
//   void RunCommand(int code);       // command thread only
//   void AfterStart();               // after a good start
//   void Arrived();                  // reader: bring a new device to the state
//   void Removed();                  // reader: the telephony interface went
//   DWORD PendingWorkMs();           // reader: when to call DoPendingWork
//   void DoPendingWork();
//
// Readers wait on events, not time: a stop event, the outstanding read of
// each device they read (both Revolabs interfaces together), and the
// interface watch's event. An idle stack does not wake; a stop ends it at
// once. While the telephony interface is missing and the platform offers no
// notification, the reader looks for it once every kRescanMs.
//
// The lock rule: no lock of a stack is held while its sink runs. A handler
// decides under the lock, the machinery releases it, makes the sink calls in
// order, and only then has the family show the result on the device, reading
// the state as it is by then: a client call made between the callback and
// the indicator is what the device ends up showing.
//
// Lock order: m_writeLock, then m_deviceLock, then m_queueLock, then the
// condition variable's own lock. m_deviceLock is never held across a device
// write (m_writeLock is, and writes are bounded), so a device that does not
// take its reports delays other writers only. m_readerLock is never held
// together with another lock.
#ifndef QMHOST_STACKS_MACHINERY_H
#define QMHOST_STACKS_MACHINERY_H

#include <new>
#include <type_traits>
#include <utility>

#include "hid/device_internal.h"
#include "hid/interface_watch.h"
#include "qmhost/hid.h"
#include "stacks/device_choice.h"
#include "stacks/host_stack.h"
#include "support/condition_variable.h"
#include "support/diag_trace.h"
#include "support/owners.h"
#include "support/platform.h"

namespace QM {

enum : unsigned short {
    kUsagePageTelephony = 0x000B,
    kUsageHeadset = 0x0005,
    kUsagePageVendor = 0xFF00,
};

const size_t kReportBufferSize = 64;
// How often a reader looks for a missing device when nothing tells it of
// arrivals, and how long it waits before it opens again an interface that
// failed or would not open.
const DWORD kRescanMs = 1000;
// How long a reader keeps away after a failed wait.
const DWORD kWaitBackOffMs = 100;
// Not a call state: the command that brings a device that arrived to the
// recorded call state and mute.
const int kCommandShowState = 0x10;

enum SinkEvent : unsigned char {
    SinkMuteOn,
    SinkMuteOff,
    SinkAnswer,
    SinkHangUp,
    SinkDeviceArrived,
    SinkDeviceRemoved,
};

// A report handler's decision: the sink calls, in order, and whether the
// device's mute indicator follows them.
struct ReportOutcome {
    static const int kMaxEvents = 2;  // Logitech: a call rule and the mute rule
    SinkEvent events[kMaxEvents];
    int count = 0;
    bool showMute = false;

    void Add(SinkEvent e) {
        if (count < kMaxEvents) events[count++] = e;
    }
};

// The reader thread's own record of itself, on its own stack: a stack that
// is deleted from inside one of its sink calls marks it, and the reader then
// leaves without touching the freed stack again.
struct ReaderFrame {
    const void* stack;
    bool alive;
};

// Marks the reports written under one hold of the write lock as one
// sequence: once one of them fails (a device that does not take its
// reports), the rest are skipped, so the lock is held no longer than one
// bounded write. Sequences on one thread nest into the outermost.
struct WriteSequence {
    WriteSequence() : outer(!t_current) {
        if (outer) t_current = this;
    }
    ~WriteSequence() {
        if (outer) t_current = nullptr;
    }
    WriteSequence(const WriteSequence&) = delete;
    WriteSequence& operator=(const WriteSequence&) = delete;

    static inline thread_local WriteSequence* t_current = nullptr;
    const bool outer;
    bool failed = false;
};

struct StackMachinery {
    // A family whose action may record the call state itself, under the lock
    // its reports were written under, declares
    //   bool RunCommandRecorded(int code);  // true: the state is recorded
    // in place of RunCommand. (Inside the friend, to see private members.)
    template <typename S, typename = void>
    struct RecordsInAction : std::false_type {};
    template <typename S>
    struct RecordsInAction<S, std::void_t<decltype(std::declval<S&>().RunCommandRecorded(0))>> : std::true_type {};

    // The frame of the reader running on this thread, if any.
    static inline thread_local ReaderFrame* t_frame = nullptr;

    // A new stack of the family for the factory, or null without memory (a
    // command queue allocates when it is built).
    template <typename S>
    static IHostHidStack* New() {
        try {
            return new S();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    template <typename S>
    static bool Start(S& s, IHostStackSink* sink) {
        s.m_sink = sink;
        if (hid_init() != 0) return false;
        // Manual reset: the stop stays signalled for every later wait.
        s.m_stopEvent.Reset(qm::Api().CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!s.m_stopEvent) {
            qm::DiagTraceError(GetLastError(), "stack %p: no stop event", static_cast<void*>(&s));
            hid_exit();
            return false;
        }
        // Without the event or the watch the reader rescans by itself.
        s.m_devicesChanged.Reset(qm::Api().CreateEventW(nullptr, FALSE, FALSE, nullptr));
        s.m_watching = s.m_devicesChanged &&
                       s.m_watch.Start(s.m_devicesChanged.Get(), static_cast<unsigned short>(s.m_vendorId));
        s.m_choice.TakeChanged();  // a choice given before Start is this opening's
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

    struct InterfacePaths {
        qm::MallocPtr<char> vendor, telephony;
        unsigned short telephonyProduct = 0;
    };

    // The family's vendor only: the stack never touches another vendor's
    // interface, nor waits on one that is slow to answer. Without a device
    // choice the last matching interface in enumeration order wins; with one
    // the choice picks (DeviceChoice), and may pick none.
    template <typename S>
    static void FindInterfaces(S& s, InterfacePaths& paths) {
        hid_device_info* list = hid_enumerate(static_cast<unsigned short>(s.m_vendorId), 0);
        CandidateList vendor, telephony;
        for (const hid_device_info* info = list; info; info = info->next) {
            // A family of vendor 0 takes any vendor's device, and then has
            // no vendor interface.
            if ((s.m_vendorId && info->vendor_id != s.m_vendorId) || !info->path) continue;
            if (info->usage_page == kUsagePageVendor && s.m_vendorId) {
                vendor.Add(info);
            } else if (info->usage_page == kUsagePageTelephony && s.IsTelephony(*info)) {
                telephony.Add(info);
            }
        }
        int v = -1;
        const int t = s.m_choice.Choose(&s, telephony, vendor, &v);
        if (t >= 0) {
            const hid_device_info& chosen = *telephony.items[t];
            // The family's test leaves the traits of the last interface it
            // passed: the chosen one's are taken again.
            if (t != telephony.count - 1) s.IsTelephony(chosen);
            paths.telephony = qm::CopyString(chosen.path);
            paths.telephonyProduct = chosen.product_id;
        }
        if (v >= 0) paths.vendor = qm::CopyString(vendor.items[v]->path);
        hid_free_enumeration(list);
    }

    // The client named another audio device (or none): the interfaces held
    // go unless the choice takes them again, and the chosen ones are taken
    // as on an arrival. Reader thread only; false when the sink deleted the
    // stack.
    template <typename S>
    static bool Rechoose(S& s, const ReaderFrame& frame, bool& later) {
        if (s.m_telephonyDevice) {
            InterfacePaths paths;
            FindInterfaces(s, paths);
            if (paths.telephony && s.m_choice.Holds(paths.telephony.Get())) {
                s.m_choice.Took(paths.telephony.Get());
                return true;
            }
            qm::DiagTrace("device choice (stack %p): the device held goes for the one chosen", static_cast<void*>(&s));
            if (s.m_vendorDevice && !CloseDevice(s, frame, &S::m_vendorDevice)) return false;
            if (!CloseDevice(s, frame, &S::m_telephonyDevice)) return false;
        }
        return Rescan(s, frame, later);
    }

    template <typename S>
    static void SetAudioDevice(S& s, const wchar_t* idOrName) {
        if (!s.m_choice.Set(idOrName)) return;
        // A running reader takes it at once; before Start, Start does.
        if (s.m_devicesChanged) qm::Api().SetEvent(s.m_devicesChanged.Get());
    }

    template <typename S>
    static bool HoldsChosenDevice(S& s) {
        return HasDevice(s) && s.m_choice.HoldsChosen();
    }

    // Start's opening: the style follows the chosen telephony interface even
    // when it will not open.
    template <typename S>
    static void OpenInterfaces(S& s) {
        InterfacePaths paths;
        FindInterfaces(s, paths);
        hid_device* vendor = paths.vendor ? hid_open_path(paths.vendor.Get()) : nullptr;
        hid_device* telephony = paths.telephony ? hid_open_path(paths.telephony.Get()) : nullptr;
        {
            qm::ScopedLock devices(s.DevicesLock());
            qm::ScopedLock state(s.StateLock());
            if (paths.telephony) s.ChooseTelephony(paths.telephonyProduct);
            s.m_vendorDevice = vendor;
            s.m_telephonyDevice = telephony;
        }
        if (telephony) s.m_choice.Took(paths.telephony.Get());
        Watch(s, paths, vendor, telephony);
        // No arrival will come for an interface that is already there: one
        // that would not open is the reader's to try again, at once and then
        // by its rescan (the event is auto-reset, and the reader is not yet
        // waiting).
        if (NotOpened(paths, vendor, telephony) && s.m_devicesChanged) {
            s.m_watch.MarkArrival();
            qm::Api().SetEvent(s.m_devicesChanged.Get());
        }
    }

    // The watch follows what was opened: its removal and its handle's events.
    template <typename S>
    static void Watch(S& s, const InterfacePaths& paths, hid_device* vendor, hid_device* telephony) {
        using qm::hid::InterfaceWatch;
        if (vendor) s.m_watch.Hold(InterfaceWatch::kVendorSlot, paths.vendor.Get(), qm::hid::FileHandle(vendor));
        if (telephony)
            s.m_watch.Hold(InterfaceWatch::kTelephonySlot, paths.telephony.Get(), qm::hid::FileHandle(telephony));
    }

    template <typename S>
    static int WatchSlot(hid_device* S::*slot) {
        return slot == &S::m_telephonyDevice ? qm::hid::InterfaceWatch::kTelephonySlot
                                             : qm::hid::InterfaceWatch::kVendorSlot;
    }

    // Whether an interface found was left unopened.
    static bool NotOpened(const InterfacePaths& paths, const hid_device* vendor, const hid_device* telephony) {
        return (paths.vendor && !vendor) || (paths.telephony && !telephony);
    }

    template <typename S>
    static bool StopAsked(S& s) {
        qm::ScopedLock lock(s.m_readerLock);
        return s.m_readerStop;
    }

    // The destructor's first step. On another thread the stack's threads
    // have ended when it returns. On the reader thread itself (a sink that
    // deletes the stack) the other threads have ended and the reader leaves
    // as soon as the sink call returns; no sink call follows.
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
        // A reader waits for nothing else: the stop must reach it.
        if (s.m_stopEvent) {
            while (!qm::Api().SetEvent(s.m_stopEvent.Get())) qm::Api().Sleep(1);
        }
        s.m_watch.Stop();
        if (t_frame && t_frame->stack == &s) {
            // Forgotten as well as dead: a stack made later in the same sink
            // call may be placed at this address, and its reader is another
            // thread, to be joined.
            t_frame->alive = false;
            t_frame->stack = nullptr;
            s.m_readerThread.Detach();
        } else {
            s.m_readerThread.Join();
        }
        if constexpr (S::kHasCommandThread) {
            {
                qm::ScopedLock lock(s.m_queueLock);
                s.m_writerStop = true;
            }
            s.m_queueCond.NotifyOne();
            s.m_writerThread.Join();
        }
        // Closed, not only forgotten: a stack switch must not leak handles.
        hid_device* telephony;
        hid_device* vendor;
        {
            qm::ScopedLock devices(s.DevicesLock());
            qm::ScopedLock state(s.StateLock());
            telephony = s.m_telephonyDevice;
            vendor = s.m_vendorDevice;
            s.m_telephonyDevice = nullptr;
            s.m_vendorDevice = nullptr;
        }
        hid_close(telephony);
        hid_close(vendor);
        if (holdsBinding) hid_exit();
    }

    static void Notify(IHostStackSink* sink, SinkEvent e) {
        switch (e) {
        case SinkMuteOn: sink->OnMuteOn(); break;
        case SinkMuteOff: sink->OnMuteOff(); break;
        case SinkAnswer: sink->OnAnswer(); break;
        case SinkHangUp: sink->OnHangUp(); break;
        case SinkDeviceArrived: sink->OnDeviceChanged(true); break;
        case SinkDeviceRemoved: sink->OnDeviceChanged(false); break;
        }
    }

    // With no lock held. False when a sink call deleted the stack: the
    // caller then returns at once.
    template <typename S>
    static bool Dispatch(S& s, const ReaderFrame& frame, const ReportOutcome& out) {
        IHostStackSink* sink = s.m_sink;
        for (int i = 0; i < out.count; ++i) {
            Notify(sink, out.events[i]);
            if (!frame.alive) return false;
        }
        if (out.showMute) s.ShowMute();
        return true;
    }

    template <typename S>
    static bool HandleReport(S& s, const ReaderFrame& frame, const unsigned char* report, int size) {
        ReportOutcome out;
        s.HandleReport(report, size, out);
        return Dispatch(s, frame, out);
    }

    template <typename S>
    static void ReaderLoop(void* argument) {
        if (!argument) return;
        S& s = *static_cast<S*>(argument);
        ReaderFrame frame = {&s, true};
        t_frame = &frame;
        RunReader(s, frame);
        t_frame = nullptr;
    }

    // Reader thread only. Closes the record at once (its read is cancelled
    // and waited for); the state stays. False when the sink deleted the stack.
    // For a query-remove the watch keeps the interface suspended, to be
    // opened again if the removal fails.
    template <typename S>
    static bool CloseDevice(S& s, const ReaderFrame& frame, hid_device* S::*slot, bool queryRemove = false) {
        const bool telephony = slot == &S::m_telephonyDevice;
        // A vendor interface goes on its own removal, which the watch tells;
        // without a watch one that is not read tells of none, so it goes with
        // the telephony interface (the rescan takes it again if it is there).
        const bool withVendor = telephony && !S::kReadsVendorDevice && !s.m_watching;
        hid_device* device;
        hid_device* vendor = nullptr;
        {
            qm::ScopedLock devices(s.DevicesLock());
            qm::ScopedLock state(s.StateLock());
            device = s.*slot;
            s.*slot = nullptr;
            if (withVendor) {
                vendor = s.m_vendorDevice;
                s.m_vendorDevice = nullptr;
            }
        }
        qm::DiagTrace("removal: stack %p lost its %s interface", static_cast<void*>(&s),
                      telephony ? "telephony" : "vendor");
        hid_close(device);
        hid_close(vendor);
        if (telephony && device) s.m_choice.Took(nullptr);
        if (queryRemove) {
            s.m_watch.Closed(WatchSlot(slot));
        } else {
            s.m_watch.Release(WatchSlot(slot));
        }
        if (!telephony || !device) return true;
        s.Removed();
        ReportOutcome out;
        out.Add(SinkDeviceRemoved);
        return Dispatch(s, frame, out);
    }

    // Reader thread only. Opens what is missing by the rules of Start; a
    // telephony interface that comes is brought to the state, and the sink
    // hears of it. `later` is set when something was found that would not
    // open. False when the sink deleted the stack.
    template <typename S>
    static bool Rescan(S& s, const ReaderFrame& frame, bool& later) {
        // An interface closed for a query-remove waits for its outcome.
        using qm::hid::InterfaceWatch;
        const bool needVendor = s.m_vendorId && !s.m_vendorDevice && !s.m_watch.Suspended(InterfaceWatch::kVendorSlot);
        const bool needTelephony = !s.m_telephonyDevice && !s.m_watch.Suspended(InterfaceWatch::kTelephonySlot);
        if (!needVendor && !needTelephony) return true;
        InterfacePaths paths;
        FindInterfaces(s, paths);
        if (!needVendor) paths.vendor = qm::MallocPtr<char>();
        if (!needTelephony) paths.telephony = qm::MallocPtr<char>();
        hid_device* vendor = paths.vendor ? hid_open_path(paths.vendor.Get()) : nullptr;
        hid_device* telephony = paths.telephony ? hid_open_path(paths.telephony.Get()) : nullptr;
        if (NotOpened(paths, vendor, telephony)) later = true;
        if (!vendor && !telephony) return true;
        qm::DiagTrace("arrival: stack %p took %s", static_cast<void*>(&s),
                      !telephony ? "a vendor interface" : vendor ? "both interfaces" : "a telephony interface");
        {
            qm::ScopedLock devices(s.DevicesLock());
            qm::ScopedLock state(s.StateLock());
            if (vendor) s.m_vendorDevice = vendor;
            if (telephony) {
                s.ChooseTelephony(paths.telephonyProduct);
                s.m_telephonyDevice = telephony;
                // A new device starts with no button held: a rule that
                // compares with the last report must not compare with the
                // one the old device sent.
                s.m_lastButtons = 0;
            }
        }
        Watch(s, paths, vendor, telephony);
        if (!telephony) return true;
        s.m_choice.Took(paths.telephony.Get());
        s.Arrived();
        ReportOutcome out;
        out.Add(SinkDeviceArrived);
        return Dispatch(s, frame, out);
    }

    // Reader thread only: what the watch told. Each held interface is closed
    // on its own removal (or the system's query-remove), one closed for a
    // query-remove that failed is opened again and shown the state; then a
    // rescan when something of interest came or went. False when the sink
    // deleted the stack.
    template <typename S>
    static bool WatchEvents(S& s, const ReaderFrame& frame, bool& later) {
        using qm::hid::InterfaceWatch;
        hid_device* S::*const slots[2] = {&S::m_vendorDevice, &S::m_telephonyDevice};
        bool closed = false;
        for (hid_device* S::*slot : slots) {
            const int index = WatchSlot(slot);
            const unsigned events = s.m_watch.Take(index);
            if (!events) continue;
            const bool held = s.*slot != nullptr;
            if (events & InterfaceWatch::kGone) {
                if (!held) {
                    s.m_watch.Release(index);
                } else {
                    closed = true;
                    if (!CloseDevice(s, frame, slot)) return false;
                }
            } else if (events & InterfaceWatch::kQueryRemoveFailed) {
                if (!held && s.m_watch.Suspended(index) && !Reopen(s, frame, slot)) return false;
            } else if ((events & InterfaceWatch::kQueryRemove) && held) {
                if (!CloseDevice(s, frame, slot, true)) return false;
            }
        }
        if (s.m_choice.TakeChanged()) return Rechoose(s, frame, later);
        if (!s.m_watch.TakeArrival() && !closed) return true;
        return Rescan(s, frame, later);
    }

    // Reader thread only: the interface of a query-remove that failed, opened
    // again; a telephony interface is brought to the state as on an arrival.
    template <typename S>
    static bool Reopen(S& s, const ReaderFrame& frame, hid_device* S::*slot) {
        const int index = WatchSlot(slot);
        const char* held = s.m_watch.Path(index);
        qm::MallocPtr<char> path = held ? qm::CopyString(held) : qm::MallocPtr<char>();
        hid_device* device = path ? hid_open_path(path.Get()) : nullptr;
        if (!device) {
            // Gone after all, or not to be had now: the rescan's to find.
            s.m_watch.Release(index);
            s.m_watch.MarkArrival();
            return true;
        }
        const bool telephony = slot == &S::m_telephonyDevice;
        {
            qm::ScopedLock devices(s.DevicesLock());
            qm::ScopedLock state(s.StateLock());
            s.*slot = device;
            if (telephony) s.m_lastButtons = 0;
        }
        s.m_watch.Hold(index, path.Get(), qm::hid::FileHandle(device));
        if (telephony) s.m_choice.Took(path.Get());
        qm::DiagTrace("query-remove failed: stack %p opened its %s interface again", static_cast<void*>(&s),
                      telephony ? "telephony" : "vendor");
        if (!telephony) return true;
        s.Arrived();
        ReportOutcome out;
        out.Add(SinkDeviceArrived);
        return Dispatch(s, frame, out);
    }

    template <typename S>
    static void RunReader(S& s, ReaderFrame& frame) {
        unsigned char buffer[kReportBufferSize];
        hid_device* S::*const slots[2] = {&S::m_vendorDevice, &S::m_telephonyDevice};
        const int firstSlot = S::kReadsVendorDevice ? 0 : 1;
        bool rescanLater = false;
        // A failure is followed by one rescan at once (to take another device
        // of the family, or the same one again behind a new handle); a second
        // failure with no report between waits for kRescanMs.
        bool quickRescan = true;
        // The slot whose read event the last wait returned: its read has
        // completed, so a 0 from it is an empty report, not "none yet" (an
        // interface whose reports are a report id alone). Any other wake
        // looks at the events themselves.
        int completed = -1;
        for (;;) {
            if (StopAsked(s)) return;
            // Take what has come on each device; each call with 0 starts the
            // next read or collects a finished one.
            bool failed = false;
            for (int i = firstSlot; i < 2; ++i) {
                bool collecting = completed == i;
                if (!collecting && s.*slots[i]) {
                    HANDLE read = qm::hid::ReadEvent(s.*slots[i]);
                    collecting = read && qm::Api().WaitForSingleObject(read, 0) == WAIT_OBJECT_0;
                }
                while (hid_device* device = s.*slots[i]) {
                    const int n = hid_read_timeout(device, buffer, sizeof(buffer), 0);
                    if (n == 0 && !collecting) break;
                    collecting = false;
                    if (n == 0) continue;
                    if (n < 0) {
                        if (!CloseDevice(s, frame, slots[i])) return;
                        failed = true;
                        break;
                    }
                    quickRescan = true;
                    if (!HandleReport(s, frame, buffer, n)) return;
                    if (StopAsked(s)) return;
                }
            }
            completed = -1;
            if (failed) {
                if (quickRescan) {
                    quickRescan = false;
                    if (!Rescan(s, frame, rescanLater)) return;
                    continue;
                }
                rescanLater = true;
            }

            HANDLE handles[4];
            int slotOf[4] = {-1, -1, -1, -1};
            DWORD count = 0;
            handles[count++] = s.m_stopEvent.Get();
            for (int i = firstSlot; i < 2; ++i) {
                if (hid_device* device = s.*slots[i]) {
                    if (HANDLE read = qm::hid::ReadEvent(device)) {
                        slotOf[count] = i;
                        handles[count++] = read;
                    }
                }
            }
            const DWORD changed = count;
            if (s.m_devicesChanged) handles[count++] = s.m_devicesChanged.Get();
            const bool missing = !s.m_telephonyDevice;
            DWORD timeout = rescanLater || (missing && !s.m_watching) ? kRescanMs : INFINITE;
            const DWORD pending = s.PendingWorkMs();
            if (pending < timeout) timeout = pending;

            const DWORD woke = qm::Api().WaitForMultipleObjects(count, handles, FALSE, timeout);
            if (woke == WAIT_TIMEOUT) {
                if (rescanLater || missing) {
                    rescanLater = false;
                    quickRescan = true;
                    if (!Rescan(s, frame, rescanLater)) return;
                }
                if (pending != INFINITE) s.DoPendingWork();
            } else if (woke == WAIT_OBJECT_0 + changed && s.m_devicesChanged) {
                if (!WatchEvents(s, frame, rescanLater)) return;
            } else if (woke == WAIT_FAILED || woke >= WAIT_OBJECT_0 + count) {
                // Keeps away instead of spinning on a wait that fails at once.
                qm::DiagTraceError(GetLastError(), "stack %p: WaitForMultipleObjects failed", static_cast<void*>(&s));
                qm::Api().Sleep(kWaitBackOffMs);
            } else {
                completed = slotOf[woke - WAIT_OBJECT_0];
            }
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
            bool recorded = false;
            if constexpr (RecordsInAction<S>::value) {
                recorded = s.RunCommandRecorded(code);
            } else {
                s.RunCommand(code);
            }
            if (recorded || (code != CallIdle && code != CallActive && code != CallRinging)) continue;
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

    template <typename S>
    static bool HasDevice(S& s) {
        qm::ScopedLock lock(s.StateLock());
        return s.m_telephonyDevice != nullptr;
    }

    // With the family's DevicesLock held, so the record cannot be closed
    // under the write. Reports are skipped while the interface is missing,
    // and for the rest of a WriteSequence once one of its writes has failed;
    // the state change that goes with them stands.
    static void Write(hid_device* device, const unsigned char* report, size_t size) {
        WriteSequence* sequence = WriteSequence::t_current;
        if (!device || (sequence && sequence->failed)) return;
        if (hid_write(device, report, size) < 0 && sequence) sequence->failed = true;
    }
};

}  // namespace QM

#endif  // QMHOST_STACKS_MACHINERY_H
