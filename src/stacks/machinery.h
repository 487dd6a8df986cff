// What the stacks have in common, written once. Each family class holds a
// StackCore (`m_core`: the members the machinery reaches) and declares only
// what is its own; it befriends StackMachinery and supplies:
//   static const bool kReadsVendorDevice;   // Revolabs reads both interfaces
//   static const bool kCommandsInApartment; // Revolabs: Core Audio on the command thread
//   static const unsigned kArrivalReplaces; // the kinds of work an arrival's plan stands for
//   bool IsTelephony(const hid_device_info&);   // its telephony test
//   void ChooseTelephony(unsigned short productId);  // traits of the chosen one
//   // On the reader thread: decides under the state lock what a report
//   // changes, and leaves the sink calls and the work to queue in `out`.
//   void HandleReport(const unsigned char*, int size, ReportOutcome& out);
//   // Command thread, under the state lock: the steps of one kind of work
//   // for the state as it is now.
//   void Plan(unsigned work, CommandPlan& plan);
//   // Command thread, under the devices lock: writes one step; false when
//   // the device did not take it.
//   bool Perform(const CommandStep& step);
//   void AfterStart();               // after a good start
//   // Under both locks: the controls of a device taken (again) judged as
//   // the commanded call shows them; under the state lock, on a change
//   // into or out of a hold, the hook alone (JudgeHookAsShown).
//   void TakeControlsAsShown();
//   void JudgeHookAsShown();
//   void Arrived();                  // reader: a telephony interface came
//   void Removed();                  // reader: the telephony interface went
//   DWORD PendingWorkMs();           // reader: when to call DoPendingWork
//   void DoPendingWork();
//
// The call and mute state are the ones the client commanded, from the moment
// it commands them (its thread sets them under the state lock); the reader
// judges device reports against them, whatever the device has been shown so
// far. No client call waits on a device: every device write is work queued
// to the stack's command thread, which plans the reports of the work from
// the state when it takes it and writes them one at a time. Work that comes
// while an older plan is being written replaces the older plan's reports of
// the same kind that are not yet written (an arrival replaces all of them),
// so the device ends showing the latest state; a stop is seen between any
// two reports; once a report is refused the rest of its plan goes.
//
// Readers wait on events, not time: a stop event, the outstanding read of
// each device they read (both Revolabs interfaces together), and the
// interface watch's event. An idle stack does not wake; a stop ends it at
// once. While the telephony interface is missing and the platform offers no
// notification, the reader looks for it once every kRescanMs.
//
// The lock rule: no lock of a stack is held while its sink runs. A handler
// decides under the state lock, the machinery releases it, makes the sink
// calls in order, and only then queues the work the decision left (the
// indicator), which is planned from the state as it is by then. Work that a
// sink call queues on the reader thread waits until the sink calls are done
// and goes with the reader's own, so a client that echoes a mute from its
// callback gets one indicator write, not two.
//
// Lock order: devicesLock, then stateLock, then queueLock, then the
// condition variable's own lock. devicesLock is held by the command thread
// across one bounded write and by the reader while the device records
// change; no client call takes it. readerLock is never held together with
// another lock.
#ifndef QMHOST_STACKS_MACHINERY_H
#define QMHOST_STACKS_MACHINERY_H

#include <atomic>
#include <new>

#include "hid/device_internal.h"
#include "hid/interface_watch.h"
#include "qmhost/hid.h"
#include "stacks/device_choice.h"
#include "stacks/host_stack.h"
#include "support/condition_variable.h"
#include "support/diag_trace.h"
#include "support/owners.h"
#include "support/platform.h"
#include "support/power_watch.h"
#include "support/worker_thread.h"

namespace QM {

enum : unsigned short {
    kUsagePageTelephony = 0x000B,
    kUsageHeadset = 0x0005,
    kUsagePageVendor = 0xFF00,
};

// The reader's buffer for an interface that declares no input length.
const size_t kReportBufferSize = 64;
// How often a reader looks for a missing device when nothing tells it of
// arrivals, and how long it waits before it opens again an interface that
// failed or would not open.
const DWORD kRescanMs = 1000;
// How long a reader keeps away after a failed wait.
const DWORD kWaitBackOffMs = 100;
// A chosen device's audio endpoint may come seconds after its HID
// interface: while a device of the family is held only by the fallback, the
// choice is looked at again once every kRescanMs, this many times, after
// each arrival and each new choice.
const int kChoiceLooks = 10;

// The command thread's kinds of work, one bit each.
enum StackWork : unsigned {
    kWorkCall = 1,     // the call state's reports
    kWorkMute = 2,     // the mute indicator (Revolabs: the capture endpoint)
    kWorkArrival = 4,  // a device that came: the state whole (Revolabs: its endpoint)
};
const int kWorkKinds = 3;

// Kinds of work in the order they were last asked for.
struct WorkOrder {
    unsigned char kinds[kWorkKinds];
    int count = 0;

    // Each bit of `work` moves to the end.
    void Add(unsigned work) {
        for (unsigned bit = 1; bit <= kWorkArrival; bit <<= 1) {
            if (!(work & bit)) continue;
            Remove(bit);
            kinds[count++] = static_cast<unsigned char>(bit);
        }
    }
    void Add(const WorkOrder& later) {
        for (int i = 0; i < later.count; ++i) Add(later.kinds[i]);
    }
    void Remove(unsigned bit) {
        int kept = 0;
        for (int i = 0; i < count; ++i) {
            if (kinds[i] != bit) kinds[kept++] = kinds[i];
        }
        count = kept;
    }
    unsigned Bits() const {
        unsigned bits = 0;
        for (int i = 0; i < count; ++i) bits |= kinds[i];
        return bits;
    }
};

// One report (Revolabs: one endpoint action) of a plan, as the family reads
// it in Perform.
struct CommandStep {
    static const int kMaxBytes = 3;
    unsigned work;
    unsigned char size;
    unsigned char bytes[kMaxBytes];
};

struct CommandPlan {
    static const int kMaxSteps = 16;
    CommandStep steps[kMaxSteps];
    int count = 0;

    void Add(const CommandStep& step) {
        if (count < kMaxSteps) steps[count++] = step;
    }
    // A report of two or three bytes, or an action named by one.
    void Add(unsigned work, unsigned char size, unsigned char b0, unsigned char b1 = 0, unsigned char b2 = 0) {
        Add(CommandStep{work, size, {b0, b1, b2}});
    }
};

enum SinkEvent : unsigned char {
    SinkMuteOn,
    SinkMuteOff,
    SinkAnswer,
    SinkHangUp,
    SinkDeviceArrived,
    SinkDeviceRemoved,
    SinkHold,
    SinkResume,
    SinkRedial,
};

// A report handler's decision: the sink calls, in order, and the work that
// follows them (the device's indicators).
struct ReportOutcome {
    static const int kMaxEvents = 3;  // a call rule, a hold request and the mute rule
    SinkEvent events[kMaxEvents];
    int count = 0;
    unsigned show = 0;
    // For the trace, when there is no event: why the report is none (a
    // static text; null: no rule of the family acts on it).
    const char* why = nullptr;

    void Add(SinkEvent e) {
        if (count < kMaxEvents) events[count++] = e;
    }
};

// Flash or a Hold button asks for hold in an active call and for resume in
// a held one; Redial asks for a redial with no call. Judged against the
// commanded state, which they leave as it is: the client commands the next.
inline void AskHold(int callState, bool holdAsked, bool redial, ReportOutcome& out) {
    if (holdAsked && callState == CallActive) out.Add(SinkHold);
    else if (holdAsked && callState == CallHeld) out.Add(SinkResume);
    if (redial && (callState == CallIdle || callState == 0)) out.Add(SinkRedial);
}

// The reader thread's own record of itself, on its own stack: a stack that
// is deleted from inside one of its sink calls marks it, and the reader then
// leaves without touching the freed stack again. While its sink calls run,
// the work they queue waits here (the reader's thread alone touches it).
struct ReaderFrame {
    const void* stack;
    bool alive;
    bool dispatching;
    WorkOrder held;
};

// The members every family has.
struct StackCore {
    explicit StackCore(int vendor) : vendorId(vendor) {}
    StackCore(const StackCore&) = delete;
    StackCore& operator=(const StackCore&) = delete;

    IHostStackSink* sink = nullptr;
    const int vendorId;  // 0: any vendor, and no vendor interface

    // The call and mute state, the buttons last reported, the report
    // handler's decision. muteState is also read alone, by GetMuteState.
    qm::CriticalSection stateLock;
    std::atomic<int> muteState{MuteStateUnknown};
    int callState = 0;
    unsigned char lastButtons = 0;
    // What the device held offers (CallActionBits), set as it is chosen.
    unsigned actions = 0;

    // The device records change under devicesLock and stateLock; the
    // command thread writes to them under devicesLock.
    qm::CriticalSection devicesLock;
    hid_device* vendorDevice = nullptr;
    hid_device* telephonyDevice = nullptr;
    // Under devicesLock: the telephony interface was shown idle to be let
    // go of, so no plan writes to it again; its last report was refused,
    // so the idle is not tried (it would cost a second write bound).
    bool released = false;
    bool refused = false;

    qm::WorkerThread readerThread;
    qm::CriticalSection readerLock;
    bool readerStop = false;
    qm::UniqueHandle stopEvent;       // wakes the reader for readerStop
    // Set as a stop begins: the command thread writes no further step.
    std::atomic<bool> stopping{false};
    qm::UniqueHandle devicesChanged;  // set by watch
    qm::hid::InterfaceWatch watch;
    bool watching = false;            // false: the reader rescans by itself
    // Set by the system's thread on a resume from sleep: the devices held
    // are shown the state again. Registered from Start to Stop.
    qm::UniqueHandle resumed;
    qm::PowerWatch power;
    bool powerWatched = false;  // set before the reader starts

    // An interface of each slot that stopped answering (a cancelled request
    // never ended): not opened again until the system removes it (with no
    // watch: until it is no longer listed), or each rescan of a device that
    // is stuck but still there would keep one more request for the system.
    // Start and the reader thread only.
    struct DeadInterface {
        qm::MallocPtr<char> path;
    };
    DeadInterface dead[2];
    // The reader's looks left for the endpoint of a choice that a device
    // held only by the fallback may yet meet (LookAgain).
    int choiceLooks = 0;

    // Under queueLock: the work not yet planned, the stop, and whether a
    // plan is being written (busy).
    qm::WorkerThread commandThread;
    qm::CriticalSection queueLock;
    qm::ConditionVariable queueCond;
    bool commandStop = false;
    WorkOrder work;
    bool busy = false;
    // Numbers the work queued, for the trace: "work N queued" on the caller's
    // thread, "work through N done" when the command thread has written or
    // been refused everything up to it (qmhostctl watch waits for that).
    unsigned long queued = 0;
    unsigned long taken = 0;
};

struct StackMachinery {
    // The frame of the reader running on this thread, if any.
    static inline thread_local ReaderFrame* t_frame = nullptr;

    // A new stack of the family for the factory, or null without memory.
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
        StackCore& c = s.m_core;
        c.sink = sink;
        if (hid_init() != 0) return false;
        // Manual reset: the stop stays signalled for every later wait.
        c.stopEvent.Reset(qm::Api().CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!c.stopEvent) {
            qm::DiagTraceError(GetLastError(), "stack %p: no stop event", static_cast<void*>(&s));
            hid_exit();
            return false;
        }
        // Without the event or the watch the reader rescans by itself.
        c.devicesChanged.Reset(qm::Api().CreateEventW(nullptr, FALSE, FALSE, nullptr));
        c.watching = c.devicesChanged && c.watch.Start(c.devicesChanged.Get(), static_cast<unsigned short>(c.vendorId));
        c.resumed.Reset(qm::Api().CreateEventW(nullptr, FALSE, FALSE, nullptr));
        c.powerWatched = c.resumed && c.power.Start(c.resumed.Get());
        s.m_choice.TakeChanged();  // a choice given before Start is this opening's
        OpenInterfaces(s);
        if (HeldByFallback(s)) c.choiceLooks = kChoiceLooks;

        c.readerStop = false;
        c.commandStop = false;
        const bool started = c.readerThread.Start(&ReaderLoop<S>, &s) && c.commandThread.Start(&CommandLoop<S>, &s);
        if (!started) {
            // A reader that did start keeps running until the stack goes; the
            // open devices hold their own binding, so it stays safe to read.
            hid_exit();
            return false;
        }
        s.AfterStart();
        return true;
    }

    // ---- opening ----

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
        const int vendorId = s.m_core.vendorId;
        hid_device_info* list = hid_enumerate(static_cast<unsigned short>(vendorId), 0);
        int looked = 0, telephonyPage = 0;  // for the trace when nothing is found
        CandidateList vendor, telephony;
        ForgetRemovedDead(s.m_core, list);
        for (const hid_device_info* info = list; info; info = info->next) {
            // A family of vendor 0 takes any vendor's device, and then has
            // no vendor interface.
            if ((vendorId && info->vendor_id != vendorId) || !info->path) continue;
            ++looked;
            if (IsDeadPath(s.m_core, info->path)) continue;
            if (info->usage_page == kUsagePageTelephony) ++telephonyPage;
            if (info->usage_page == kUsagePageVendor && vendorId) {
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
        if (!paths.vendor && !paths.telephony) {
            qm::DiagTrace("stack %p: no device of its family: %d HID interface(s) of vendor %04X (0: any), "
                          "%d of them on the telephony page, none it takes",
                          static_cast<void*>(&s), looked, static_cast<unsigned>(vendorId), telephonyPage);
        }
    }

    // A dead interface that is no longer listed, or that the watch saw go,
    // may be opened again.
    static void ForgetRemovedDead(StackCore& c, const hid_device_info* list) {
        for (int slot = 0; slot < 2; ++slot) {
            StackCore::DeadInterface& d = c.dead[slot];
            if (!d.path) continue;
            bool listed = false;
            for (const hid_device_info* info = list; info && !listed; info = info->next) {
                listed = info->path && _stricmp(info->path, d.path.Get()) == 0;
            }
            if (!listed || c.watch.BuriedGone(slot)) d.path = qm::MallocPtr<char>();
        }
    }

    static bool IsDeadPath(const StackCore& c, const char* path) {
        for (const StackCore::DeadInterface& d : c.dead) {
            if (d.path && _stricmp(d.path.Get(), path) == 0) return true;
        }
        return false;
    }

    // Reader thread only: the slot's device stopped answering.
    template <typename S>
    static void RememberDead(S& s, int slot, hid_device* device) {
        StackCore::DeadInterface& d = s.m_core.dead[slot];
        const char* path = qm::hid::OpenedPath(device);
        d.path = path ? qm::CopyString(path) : qm::MallocPtr<char>();
        // The slot still holds it: no removal is missed in between.
        s.m_core.watch.Bury(slot);
        qm::DiagTrace("stack %p: its %s interface stopped answering; it is not opened again until it is removed",
                      static_cast<void*>(&s), slot == 1 ? "telephony" : "vendor");
    }

    // The client named another audio device (or none): the interfaces held
    // go unless the choice takes them again, and the chosen ones are taken
    // as on an arrival. Reader thread only; false when the sink deleted the
    // stack.
    template <typename S>
    static bool Rechoose(S& s, ReaderFrame& frame, bool& later) {
        using qm::hid::InterfaceWatch;
        StackCore& c = s.m_core;
        const bool suspended = !c.telephonyDevice && c.watch.Suspended(InterfaceWatch::kTelephonySlot);
        if (c.telephonyDevice || suspended) {
            InterfacePaths paths;
            FindInterfaces(s, paths);
            if (suspended) {
                // Closed for a query-remove: the chosen one waits for its
                // outcome; another is taken at once.
                qm::MallocPtr<char> held = c.watch.Path(InterfaceWatch::kTelephonySlot);
                if (paths.telephony && held && _stricmp(held.Get(), paths.telephony.Get()) == 0) return true;
                if (c.vendorDevice && !CloseDevice(s, frame, &StackCore::vendorDevice)) return false;
                if (c.watch.Suspended(InterfaceWatch::kVendorSlot)) c.watch.Release(InterfaceWatch::kVendorSlot);
                c.watch.Release(InterfaceWatch::kTelephonySlot);
            } else if (paths.telephony && s.m_choice.Holds(paths.telephony.Get())) {
                s.m_choice.Took(paths.telephony.Get());
                if (!HeldByFallback(s)) c.choiceLooks = 0;
                return Rescan(s, frame, later);
            } else {
                qm::DiagTrace("device choice (stack %p): the device held goes for the one chosen",
                              static_cast<void*>(&s));
                ShowReleased(s);
                if (c.vendorDevice && !CloseDevice(s, frame, &StackCore::vendorDevice)) return false;
                if (!CloseDevice(s, frame, &StackCore::telephonyDevice)) return false;
            }
        }
        if (!Rescan(s, frame, later)) return false;
        if (HeldByFallback(s) && !c.choiceLooks) c.choiceLooks = kChoiceLooks;
        return true;
    }

    template <typename S>
    static void SetAudioDevice(S& s, const wchar_t* idOrName) {
        if (!s.m_choice.Set(idOrName)) return;
        // A running reader takes it at once; before Start, Start does.
        if (s.m_core.devicesChanged) qm::Api().SetEvent(s.m_core.devicesChanged.Get());
    }

    template <typename S>
    static bool HoldsChosenDevice(S& s) {
        return HasDevice(s) && s.m_choice.HoldsChosen();
    }

    // Start's opening: the style follows the chosen telephony interface even
    // when it will not open.
    template <typename S>
    static void OpenInterfaces(S& s) {
        StackCore& c = s.m_core;
        InterfacePaths paths;
        FindInterfaces(s, paths);
        hid_device* telephony = OpenExpected(c, qm::hid::InterfaceWatch::kTelephonySlot, paths.telephony);
        if (!telephony && VendorOnlyWithTelephony<S>(c)) paths.vendor = qm::MallocPtr<char>();
        hid_device* vendor = OpenExpected(c, qm::hid::InterfaceWatch::kVendorSlot, paths.vendor);
        {
            qm::ScopedLock devices(c.devicesLock);
            qm::ScopedLock state(c.stateLock);
            if (paths.telephony) s.ChooseTelephony(paths.telephonyProduct);
            c.vendorDevice = vendor;
            c.telephonyDevice = telephony;
        }
        if (telephony) s.m_choice.Took(paths.telephony.Get());
        Watch(s, paths, vendor, telephony);
        // No arrival will come for an interface that is already there: one
        // that would not open is the reader's to try again, at once and then
        // by its rescan (the event is auto-reset, and the reader is not yet
        // waiting).
        if (NotOpened(paths, vendor, telephony) && c.devicesChanged) {
            c.watch.MarkArrival();
            qm::Api().SetEvent(c.devicesChanged.Get());
        }
    }

    // Opens `path` for the slot, the watch told first: a removal between the
    // open and the hold is told all the same.
    static hid_device* OpenExpected(StackCore& c, int slot, const qm::MallocPtr<char>& path) {
        if (!path) return nullptr;
        c.watch.Expect(slot, path.Get());
        return hid_open_path(path.Get());
    }

    // The watch follows what was opened (its removal and its handle's
    // events) and forgets what was expected and would not open.
    template <typename S>
    static void Watch(S& s, const InterfacePaths& paths, hid_device* vendor, hid_device* telephony) {
        using qm::hid::InterfaceWatch;
        StackCore& c = s.m_core;
        if (vendor) {
            c.watch.Hold(InterfaceWatch::kVendorSlot, paths.vendor.Get(), qm::hid::FileHandle(vendor));
        } else if (paths.vendor) {
            c.watch.Release(InterfaceWatch::kVendorSlot);
        }
        if (telephony) {
            c.watch.Hold(InterfaceWatch::kTelephonySlot, paths.telephony.Get(), qm::hid::FileHandle(telephony));
        } else if (paths.telephony) {
            c.watch.Release(InterfaceWatch::kTelephonySlot);
        }
    }

    static int WatchSlot(hid_device* StackCore::*slot) {
        return slot == &StackCore::telephonyDevice ? qm::hid::InterfaceWatch::kTelephonySlot
                                                   : qm::hid::InterfaceWatch::kVendorSlot;
    }

    // Without a watch nothing tells of the removal of a vendor interface
    // that is not read: it is held only beside a telephony interface, and
    // goes with it (CloseDevice), or a removal of the device while its
    // telephony interface is missing would leave it held.
    template <typename S>
    static bool VendorOnlyWithTelephony(const StackCore& c) {
        return !S::kReadsVendorDevice && !c.watching;
    }

    // Whether an interface found was left unopened.
    static bool NotOpened(const InterfacePaths& paths, const hid_device* vendor, const hid_device* telephony) {
        return (paths.vendor && !vendor) || (paths.telephony && !telephony);
    }

    // ---- stopping ----

    static bool StopAsked(StackCore& c) {
        qm::ScopedLock lock(c.readerLock);
        return c.readerStop;
    }

    // The destructor's first step. On another thread the stack's threads
    // have ended when it returns (the command thread within one bounded
    // write). On the reader thread itself (a sink that deletes the stack)
    // the command thread has ended and the reader leaves as soon as the sink
    // call returns; no sink call follows.
    template <typename S>
    static void Stop(S& s) {
        StackCore& c = s.m_core;
        // Both threads running means Start succeeded, so the stack still
        // holds the binding its hid_init took (a failed Start already gave
        // it back).
        const bool holdsBinding = c.readerThread.Running() && c.commandThread.Running();

        {
            qm::ScopedLock lock(c.readerLock);
            c.readerStop = true;
        }
        c.stopping = true;
        // A reader waits for nothing else: the stop must reach it.
        if (c.stopEvent) {
            while (!qm::Api().SetEvent(c.stopEvent.Get())) qm::Api().Sleep(1);
        }
        c.watch.Stop();
        c.power.Stop();
        if (t_frame && t_frame->stack == &s) {
            // Forgotten as well as dead: a stack made later in the same sink
            // call may be placed at this address, and its reader is another
            // thread, to be joined.
            t_frame->alive = false;
            t_frame->stack = nullptr;
            c.readerThread.Detach();
        } else {
            c.readerThread.Join();
        }
        {
            qm::ScopedLock lock(c.queueLock);
            c.commandStop = true;
        }
        c.queueCond.NotifyOne();
        c.commandThread.Join();
        // The release's write has the stop's short bound too (the stop event
        // is set): a device that took the call but holds this report must
        // not hold the client for a write's full bound and its cancellation.
        qm::hid::AbandonOutputOn(c.stopEvent.Get());
        ShowReleased(s);
        qm::hid::AbandonOutputOn(nullptr);
        // Closed, not only forgotten: a stack switch must not leak handles.
        hid_device* telephony;
        hid_device* vendor;
        {
            qm::ScopedLock devices(c.devicesLock);
            qm::ScopedLock state(c.stateLock);
            telephony = c.telephonyDevice;
            vendor = c.vendorDevice;
            c.telephonyDevice = nullptr;
            c.vendorDevice = nullptr;
        }
        hid_close(telephony);
        hid_close(vendor);
        if (holdsBinding) hid_exit();
    }

    // ---- the client's calls (never waiting on a device) ----

    // The call state is the one commanded from the moment it is commanded.
    template <typename S>
    static void CommandCall(S& s, int callState) {
        StackCore& c = s.m_core;
        {
            qm::ScopedLock lock(c.stateLock);
            const int before = c.callState;
            c.callState = callState;
            // A ring starts the buttons afresh: a hook already off from the
            // last call must still answer.
            if (callState == CallRinging) c.lastButtons = 0;
            // Into a hold and out of it the hook is judged as the device is
            // about to show it: an echo of its Off-Hook light is no event.
            if (before != callState && (before == CallHeld || callState == CallHeld)) s.JudgeHookAsShown();
        }
        QueueWork(s, kWorkCall);
    }

    template <typename S>
    static void CommandMute(S& s, int muteState) {
        {
            qm::ScopedLock lock(s.m_core.stateLock);
            s.m_core.muteState = muteState;
        }
        QueueWork(s, kWorkMute);
    }

    template <typename S>
    static int GetMuteState(S& s) {
        return s.m_core.muteState;
    }

    template <typename S>
    static unsigned CallActions(S& s) {
        qm::ScopedLock lock(s.m_core.stateLock);
        return s.m_core.telephonyDevice ? s.m_core.actions : 0u;
    }

    template <typename S>
    static bool HasDevice(S& s) {
        qm::ScopedLock lock(s.m_core.stateLock);
        return s.m_core.telephonyDevice != nullptr;
    }

    // Any thread. Work queued on the stack's own reader while its sink calls
    // run waits for them to end (Dispatch hands it on).
    template <typename S>
    static void QueueWork(S& s, unsigned work) {
        if (!work) return;
        ReaderFrame* frame = t_frame;
        if (frame && frame->stack == &s && frame->dispatching) {
            frame->held.Add(work);
            return;
        }
        WorkOrder order;
        order.Add(work);
        QueueWork(s.m_core, order, &s);
    }

    static void QueueWork(StackCore& c, const WorkOrder& order, const void* stack) {
        if (!order.count) return;
        unsigned long number;
        {
            qm::ScopedLock lock(c.queueLock);
            c.work.Add(order);
            number = ++c.queued;
        }
        c.queueCond.NotifyOne();
        const unsigned bits = order.Bits();
        qm::DiagTrace("stack %p: work %lu queued:%s%s%s", stack, number,
                      (bits & kWorkCall) ? " call state" : "", (bits & kWorkMute) ? " mute" : "",
                      (bits & kWorkArrival) ? " arrival" : "");
    }

    // ---- the command thread ----

    template <typename S>
    static void CommandLoop(void* argument) {
        if (!argument) return;
        S& s = *static_cast<S*>(argument);
        // A stop does not wait for a write that a device holds.
        qm::hid::AbandonOutputOn(s.m_core.stopEvent.Get());
        // Core Audio wants an apartment that any calling thread can share:
        // the client's may be in none or in a single-threaded one.
        bool apartment = false;
        if constexpr (S::kCommandsInApartment) {
            apartment = SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        }
        RunCommands(s);
        if (apartment) qm::Api().CoUninitialize();
    }

    template <typename S>
    static void RunCommands(S& s) {
        StackCore& c = s.m_core;
        CommandPlan plan;
        int next = 0;
        int written = 0, refused = 0;
        bool device = false;
        for (;;) {
            WorkOrder fresh;
            {
                qm::ScopedLock lock(c.queueLock);
                while (!c.commandStop && !c.work.count && next == plan.count) {
                    if (c.busy) {
                        // Written, refused (the rest of that plan dropped), or
                        // no device to write to.
                        qm::DiagTrace("stack %p: work through %lu done: %s (%d step(s) taken, %d refused)",
                                      static_cast<void*>(&s), c.taken,
                                      !device ? "no device held" : refused ? "refused" : "written", written,
                                      refused);
                        written = refused = 0;
                    }
                    c.busy = false;
                    // A broken wait polls at the reader's pace instead of
                    // spinning.
                    if (!c.queueCond.Wait(c.queueLock.Native())) {
                        qm::ConditionVariable::BackOff(c.queueLock.Native());
                    }
                }
                if (c.commandStop) {
                    c.busy = false;
                    return;  // work not yet written is dropped
                }
                fresh = c.work;
                c.work = WorkOrder();
                c.taken = c.queued;
                c.busy = true;
            }
            if (fresh.count) Replan(s, plan, next, fresh);
            // The write under way when a stop came is finished or abandoned;
            // none follows it.
            if (c.stopping) next = plan.count;
            if (next == plan.count) continue;
            const CommandStep step = plan.steps[next++];
            bool taken;
            {
                qm::ScopedLock devices(c.devicesLock);
                taken = c.released || s.Perform(step);
                c.refused = !taken;
                device = c.telephonyDevice != nullptr;
            }
            ++(taken ? written : refused);
            // A device that does not take its reports holds the thread for
            // one bounded write per plan, not for each report.
            if (!taken) next = plan.count;
        }
    }

    // The reports of the old plan not yet written stay, but for those of
    // the kinds asked for again (an arrival: those its plan stands for); the new work is
    // planned after them, from the state as it is now.
    template <typename S>
    static void Replan(S& s, CommandPlan& plan, int& next, const WorkOrder& fresh) {
        const unsigned bits = fresh.Bits();
        const unsigned replaced = (bits & kWorkArrival) ? S::kArrivalReplaces | bits : bits;
        CommandPlan kept;
        for (int i = next; i < plan.count; ++i) {
            if (!(plan.steps[i].work & replaced)) kept.Add(plan.steps[i]);
        }
        {
            qm::ScopedLock state(s.m_core.stateLock);
            for (int i = 0; i < fresh.count; ++i) s.Plan(fresh.kinds[i], kept);
        }
        plan = kept;
        next = 0;
    }

    // ---- the reader thread ----

    static void Notify(IHostStackSink* sink, SinkEvent e) {
        switch (e) {
        case SinkMuteOn: sink->OnMuteOn(); break;
        case SinkMuteOff: sink->OnMuteOff(); break;
        case SinkAnswer: sink->OnAnswer(); break;
        case SinkHangUp: sink->OnHangUp(); break;
        case SinkDeviceArrived: sink->OnDeviceChanged(true); break;
        case SinkDeviceRemoved: sink->OnDeviceChanged(false); break;
        case SinkHold: sink->OnHold(); break;
        case SinkResume: sink->OnResume(); break;
        case SinkRedial: sink->OnRedial(); break;
        }
    }

    // With no lock held. False when a sink call deleted the stack: the
    // caller then returns at once.
    template <typename S>
    static bool Dispatch(S& s, ReaderFrame& frame, const ReportOutcome& out) {
        IHostStackSink* sink = s.m_core.sink;
        frame.dispatching = true;
        for (int i = 0; i < out.count; ++i) {
            Notify(sink, out.events[i]);
            if (!frame.alive) return false;
        }
        frame.dispatching = false;
        WorkOrder order = frame.held;
        frame.held = WorkOrder();
        order.Add(out.show);
        QueueWork(s.m_core, order, &s);
        return true;
    }

    template <typename S>
    static void ReaderLoop(void* argument) {
        if (!argument) return;
        S& s = *static_cast<S*>(argument);
        ReaderFrame frame = {&s, true, false, WorkOrder()};
        t_frame = &frame;
        RunReader(s, frame);
        // Its reads end on this thread, while it lives; Stop closes the
        // devices after it has gone.
        if (frame.alive) {
            qm::hid::EndRead(s.m_core.vendorDevice);
            qm::hid::EndRead(s.m_core.telephonyDevice);
        }
        t_frame = nullptr;
    }

    // Reader thread only. Closes the record at once (its read is cancelled
    // and waited for); the state stays. False when the sink deleted the stack.
    // For a query-remove the watch keeps the interface suspended, to be
    // opened again if the removal fails.
    template <typename S>
    static bool CloseDevice(S& s, ReaderFrame& frame, hid_device* StackCore::*slot, bool queryRemove = false) {
        StackCore& c = s.m_core;
        const bool telephony = slot == &StackCore::telephonyDevice;
        // A vendor interface goes on its own removal, which the watch tells;
        // without a watch one that is not read tells of none, so it goes with
        // the telephony interface (the rescan takes it again if it is there).
        const bool withVendor = telephony && !S::kReadsVendorDevice && !c.watching;
        hid_device* device;
        hid_device* vendor = nullptr;
        {
            qm::ScopedLock devices(c.devicesLock);
            qm::ScopedLock state(c.stateLock);
            device = c.*slot;
            c.*slot = nullptr;
            if (withVendor) {
                vendor = c.vendorDevice;
                c.vendorDevice = nullptr;
            }
        }
        qm::DiagTrace("removal: stack %p lost its %s interface", static_cast<void*>(&s),
                      telephony ? "telephony" : "vendor");
        hid_close(device);
        hid_close(vendor);
        if (telephony && device) s.m_choice.Took(nullptr);
        if (queryRemove) {
            c.watch.Closed(WatchSlot(slot));
        } else {
            c.watch.Release(WatchSlot(slot));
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
    static bool Rescan(S& s, ReaderFrame& frame, bool& later) {
        StackCore& c = s.m_core;
        // An interface closed for a query-remove waits for its outcome.
        using qm::hid::InterfaceWatch;
        const bool needVendor = c.vendorId && !c.vendorDevice && !c.watch.Suspended(InterfaceWatch::kVendorSlot);
        const bool needTelephony = !c.telephonyDevice && !c.watch.Suspended(InterfaceWatch::kTelephonySlot);
        if (!needVendor && !needTelephony) return true;
        InterfacePaths paths;
        FindInterfaces(s, paths);
        if (!needVendor) paths.vendor = qm::MallocPtr<char>();
        if (!needTelephony) paths.telephony = qm::MallocPtr<char>();
        hid_device* telephony = OpenExpected(c, InterfaceWatch::kTelephonySlot, paths.telephony);
        if (!telephony && !c.telephonyDevice && VendorOnlyWithTelephony<S>(c)) paths.vendor = qm::MallocPtr<char>();
        hid_device* vendor = OpenExpected(c, InterfaceWatch::kVendorSlot, paths.vendor);
        Watch(s, paths, vendor, telephony);
        if (NotOpened(paths, vendor, telephony)) later = true;
        if (!vendor && !telephony) return true;
        qm::DiagTrace("arrival: stack %p took %s", static_cast<void*>(&s),
                      !telephony ? "a vendor interface" : vendor ? "both interfaces" : "a telephony interface");
        {
            qm::ScopedLock devices(c.devicesLock);
            qm::ScopedLock state(c.stateLock);
            if (vendor) c.vendorDevice = vendor;
            if (telephony) {
                s.ChooseTelephony(paths.telephonyProduct);
                c.telephonyDevice = telephony;
                TakeAsShown(s);
            }
        }
        if (!telephony) return true;
        s.m_choice.Took(paths.telephony.Get());
        return Arrival(s, frame, true);
    }

    // Reader thread only: what the watch told. Each held interface is closed
    // on its own removal (or the system's query-remove), one closed for a
    // query-remove that failed is opened again and shown the state; then a
    // rescan when something of interest came or went. False when the sink
    // deleted the stack.
    template <typename S>
    static bool WatchEvents(S& s, ReaderFrame& frame, bool& later) {
        using qm::hid::InterfaceWatch;
        StackCore& c = s.m_core;
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            hid_device* StackCore::*const slot = Slot(i);
            const int index = WatchSlot(slot);
            const unsigned events = c.watch.Take(index);
            if (!events) continue;
            const bool held = c.*slot != nullptr;
            const bool suspended = !held && c.watch.Suspended(index);
            if (events & InterfaceWatch::kGone) {
                if (!held) {
                    // The end of a safe removal closes nothing more, but
                    // another device of the family may be taken now.
                    closed = closed || suspended;
                    c.watch.Release(index);
                } else {
                    closed = true;
                    if (!CloseDevice(s, frame, slot)) return false;
                }
            } else if (events & InterfaceWatch::kQueryRemoveFailed) {
                if (suspended && s.m_choice.Active()) {
                    // The choice in force says which device to open again.
                    c.watch.Release(index);
                    closed = true;
                } else if (suspended && !Reopen(s, frame, slot)) {
                    return false;
                }
            } else if ((events & InterfaceWatch::kQueryRemove) && held) {
                if (!CloseDevice(s, frame, slot, true)) return false;
            }
        }
        if (s.m_choice.TakeChanged()) return Rechoose(s, frame, later);
        const bool arrival = c.watch.TakeArrival();
        // A device held only by the fallback gives way when the chosen one
        // comes (its endpoint may come later still: LookAgain).
        if (arrival && HeldByFallback(s)) {
            c.choiceLooks = kChoiceLooks;
            return Rechoose(s, frame, later);
        }
        if (!arrival && !closed) return true;
        return Rescan(s, frame, later);
    }

    // A device is held under a choice that did not take it.
    template <typename S>
    static bool HeldByFallback(S& s) {
        return s.m_core.telephonyDevice && s.m_choice.Active() && !s.m_choice.HoldsChosen();
    }

    // Reader thread, on its timer while choiceLooks last: the chosen
    // endpoint may have come since the device did.
    template <typename S>
    static bool LookAgain(S& s, ReaderFrame& frame, bool& later) {
        StackCore& c = s.m_core;
        if (c.choiceLooks > 0) --c.choiceLooks;
        if (!HeldByFallback(s)) {
            c.choiceLooks = 0;
            return true;
        }
        return Rechoose(s, frame, later);
    }

    // Reader thread only: the interface of a query-remove that failed, opened
    // again; a telephony interface is brought to the state as on an arrival.
    template <typename S>
    static bool Reopen(S& s, ReaderFrame& frame, hid_device* StackCore::*slot) {
        StackCore& c = s.m_core;
        const int index = WatchSlot(slot);
        qm::MallocPtr<char> path = c.watch.Path(index);
        hid_device* device = OpenExpected(c, index, path);
        if (!device) {
            // Gone after all, or not to be had now: the rescan's to find.
            c.watch.Release(index);
            c.watch.MarkArrival();
            return true;
        }
        const bool telephony = slot == &StackCore::telephonyDevice;
        {
            qm::ScopedLock devices(c.devicesLock);
            qm::ScopedLock state(c.stateLock);
            c.*slot = device;
            if (telephony) TakeAsShown(s);
        }
        c.watch.Hold(index, path.Get(), qm::hid::FileHandle(device));
        if (telephony) s.m_choice.Took(path.Get());
        qm::DiagTrace("query-remove failed: stack %p opened its %s interface again", static_cast<void*>(&s),
                      telephony ? "telephony" : "vendor");
        return Arrival(s, frame, telephony);
    }

    // Under both locks: a telephony interface taken (again) is about to be
    // brought to the commanded state, and is judged as showing it: a rule
    // that compares with the last report must not compare with the one the
    // old device sent, and in an active call its hook is taken to be off, so
    // that the first on-hook is a hang-up and the re-take itself no event.
    template <typename S>
    static void TakeAsShown(S& s) {
        s.m_core.lastButtons = 0;
        s.m_core.released = false;
        s.m_core.refused = false;
        s.TakeControlsAsShown();
    }

    // A device let go of while still held (a stop, a choice that drops it)
    // is shown idle once, unless its last report was refused or it is dead;
    // no plan writes to it after that.
    template <typename S>
    static void ShowReleased(S& s) {
        StackCore& c = s.m_core;
        qm::ScopedLock devices(c.devicesLock);
        hid_device* device = c.telephonyDevice;
        if (!device || c.released) return;
        c.released = true;
        if (c.refused || qm::hid::IsDead(device)) return;
        if (!s.ShowReleased()) qm::DiagTrace("stack %p: the device let go of did not take its idle state",
                                             static_cast<void*>(&s));
    }

    // A telephony interface that came: brought to the state, and the sink
    // hears of it. False when the sink deleted the stack.
    template <typename S>
    static bool Arrival(S& s, ReaderFrame& frame, bool telephony) {
        if (!telephony) return true;
        s.Arrived();
        ReportOutcome out;
        out.Add(SinkDeviceArrived);
        out.show = kWorkArrival;
        return Dispatch(s, frame, out);
    }

    // Reader thread only: after a sleep a device still held may show its
    // firmware's own lights; it is brought to the state as on an arrival,
    // with no callback. One whose I/O fails now goes by its failed read, a
    // removal and a re-arrival.
    template <typename S>
    static void Resumed(S& s) {
        StackCore& c = s.m_core;
        {
            qm::ScopedLock devices(c.devicesLock);
            qm::ScopedLock state(c.stateLock);
            if (!c.telephonyDevice) return;
            TakeAsShown(s);
        }
        qm::DiagTrace("resume: stack %p shows its device the state again", static_cast<void*>(&s));
        s.Arrived();
        QueueWork(s, kWorkArrival);
    }

    // The reader's pace between passes.
    struct ReaderPace {
        // Set when an interface failed again right after its reopening, or
        // was found and would not open: the next rescan waits kRescanMs.
        bool rescanLater = false;
        // A failure is followed by one rescan at once (to take another
        // device of the family, or the same one again behind a new handle);
        // a second failure with no report between waits for kRescanMs.
        bool quickRescan = true;
        // The slot whose read event the last wait returned: its read has
        // completed, so a 0 from it is an empty report, not "none yet" (an
        // interface whose reports are a report id alone). Any other wake
        // looks at the events themselves.
        int completed = -1;
    };

    enum class Pass { Read, Failed, Leave };

    // The reader's buffer, as long as the longest input report of the
    // interfaces it reads; 64 bytes on the stack when none can be had.
    struct ReportBuffer {
        qm::MallocPtr<unsigned char> heap;
        size_t heapSize = 0;
        unsigned char fallback[kReportBufferSize];

        unsigned char* For(hid_device* device, size_t& size) {
            const size_t wanted = qm::hid::InputReportLength(device);
            if (wanted > heapSize) {
                qm::MallocPtr<unsigned char> bigger(malloc(wanted));
                if (bigger) {
                    heap = static_cast<qm::MallocPtr<unsigned char>&&>(bigger);
                    heapSize = wanted;
                }
            }
            if (heapSize >= wanted && heapSize > sizeof(fallback)) {
                size = heapSize;
                return heap.Get();
            }
            size = sizeof(fallback);
            return fallback;
        }
    };

    // Takes what has come on the device of one slot; each call with 0 starts
    // the next read or collects a finished one.
    template <typename S>
    static Pass Collect(S& s, ReaderFrame& frame, int slot, ReaderPace& pace, ReportBuffer& buffer) {
        StackCore& c = s.m_core;
        hid_device* StackCore::*const member = Slot(slot);
        bool collecting = pace.completed == slot;
        if (!collecting && c.*member) {
            HANDLE read = qm::hid::ReadEvent(c.*member);
            collecting = read && qm::Api().WaitForSingleObject(read, 0) == WAIT_OBJECT_0;
        }
        while (hid_device* device = c.*member) {
            size_t size = 0;
            unsigned char* report = buffer.For(device, size);
            const int n = hid_read_timeout(device, report, size, 0);
            if (n == 0 && !collecting) break;
            collecting = false;
            if (n == 0) continue;
            if (n < 0) {
                if (qm::hid::IsDead(device)) RememberDead(s, slot, device);
                return CloseDevice(s, frame, member) ? Pass::Failed : Pass::Leave;
            }
            pace.quickRescan = true;
            ReportOutcome out;
            s.HandleReport(report, n, out);
            TraceOutcome(&s, out);
            if (!Dispatch(s, frame, out) || StopAsked(c)) return Pass::Leave;
        }
        return Pass::Read;
    }

    // What the stack made of a report it read: its events, or why none.
    static void TraceOutcome(const void* stack, const ReportOutcome& out) {
        if (!qm::DiagTraceOn()) return;
        static const char* const kNames[] = {"mute on", "mute off", "answer", "hang up", "arrived", "removed",
                                             "hold",    "resume",   "redial"};
        if (!out.count) {
            qm::DiagTrace("stack %p: report: no event (%s)", stack, out.why ? out.why : "no rule of the family acts on it");
            return;
        }
        qm::DiagTrace("stack %p: report: %s%s%s%s%s", stack, kNames[out.events[0]], out.count > 1 ? ", then " : "",
                      out.count > 1 ? kNames[out.events[1]] : "", out.count > 2 ? ", then " : "",
                      out.count > 2 ? kNames[out.events[2]] : "");
    }

    static hid_device* StackCore::*Slot(int slot) {
        return slot == 0 ? &StackCore::vendorDevice : &StackCore::telephonyDevice;
    }

    // Waits for the next thing to do and does what is not a report: a
    // rescan, the family's pending work. False when the sink deleted the
    // stack.
    template <typename S>
    static bool Wait(S& s, ReaderFrame& frame, ReaderPace& pace) {
        StackCore& c = s.m_core;
        const int firstSlot = S::kReadsVendorDevice ? 0 : 1;
        HANDLE handles[5];
        int slotOf[5] = {-1, -1, -1, -1, -1};
        DWORD count = 0;
        handles[count++] = c.stopEvent.Get();
        for (int i = firstSlot; i < 2; ++i) {
            if (hid_device* device = c.*Slot(i)) {
                if (HANDLE read = qm::hid::ReadEvent(device)) {
                    slotOf[count] = i;
                    handles[count++] = read;
                }
            }
        }
        const DWORD changed = count;
        if (c.devicesChanged) handles[count++] = c.devicesChanged.Get();
        const DWORD resumed = count;
        if (c.powerWatched) handles[count++] = c.resumed.Get();
        const bool missing = !c.telephonyDevice;
        DWORD timeout = pace.rescanLater || (missing && !c.watching) || c.choiceLooks ? kRescanMs : INFINITE;
        const DWORD pending = s.PendingWorkMs();
        if (pending < timeout) timeout = pending;

        const DWORD woke = qm::Api().WaitForMultipleObjects(count, handles, FALSE, timeout);
        if (woke == WAIT_TIMEOUT) {
            if (pace.rescanLater || missing) {
                pace.rescanLater = false;
                pace.quickRescan = true;
                if (!Rescan(s, frame, pace.rescanLater)) return false;
            }
            if (c.choiceLooks && !LookAgain(s, frame, pace.rescanLater)) return false;
            if (pending != INFINITE) s.DoPendingWork();
        } else if (woke == WAIT_OBJECT_0 + changed && c.devicesChanged) {
            return WatchEvents(s, frame, pace.rescanLater);
        } else if (woke == WAIT_OBJECT_0 + resumed && resumed < count) {
            Resumed(s);
        } else if (woke == WAIT_FAILED || woke >= WAIT_OBJECT_0 + count) {
            // Keeps away instead of spinning on a wait that fails at once.
            qm::DiagTraceError(GetLastError(), "stack %p: WaitForMultipleObjects failed", static_cast<void*>(&s));
            qm::Api().Sleep(kWaitBackOffMs);
        } else {
            pace.completed = slotOf[woke - WAIT_OBJECT_0];
        }
        return true;
    }

    template <typename S>
    static void RunReader(S& s, ReaderFrame& frame) {
        const int firstSlot = S::kReadsVendorDevice ? 0 : 1;
        ReaderPace pace;
        ReportBuffer buffer;
        for (;;) {
            if (StopAsked(s.m_core)) return;
            bool failed = false;
            for (int i = firstSlot; i < 2; ++i) {
                const Pass pass = Collect(s, frame, i, pace, buffer);
                if (pass == Pass::Leave) return;
                failed = failed || pass == Pass::Failed;
            }
            pace.completed = -1;
            if (failed && pace.quickRescan) {
                pace.quickRescan = false;
                if (!Rescan(s, frame, pace.rescanLater)) return;
                continue;
            }
            if (failed) pace.rescanLater = true;
            if (!Wait(s, frame, pace)) return;
        }
    }

    // Under the family's devices lock (command thread): one report to the
    // telephony interface; false when it is missing or did not take it.
    static bool Write(StackCore& c, const unsigned char* report, size_t size) {
        return c.telephonyDevice && hid_write(c.telephonyDevice, report, size) >= 0;
    }
};

}  // namespace QM

#endif  // QMHOST_STACKS_MACHINERY_H
