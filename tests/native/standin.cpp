// The native build's stand-in for the Windows functions the library, the
// simulated bus and the tests call, on the host's threads and files.
//
// What it models, as Windows does it:
// - Kernel objects (events, threads, files, searches) behind a handle table,
//   each object with its own lock, so that a sanitizer sees only the
//   orderings Windows gives: a SetEvent before the wait it ends, a thread's
//   end before the wait on its handle, nothing between threads that merely
//   use the same function. Waits on one or several objects, with time-outs;
//   an auto-reset event wakes one waiter. A closed handle names nothing ever
//   after (its use fails with ERROR_INVALID_HANDLE).
// - Threads (_beginthreadex, CreateThread; ExitThread and
//   FreeLibraryAndExitThread end the thread where it stands, unwinding
//   nothing), their ids and exit codes, the thread snapshot, the per-thread
//   last error, fiber-local storage whose callbacks run as a thread ends and,
//   for every thread, at FlsFree.
// - Critical sections (recursive) and condition variables, kernel32's newer
//   functions through GetProcAddress, time, the environment, files on the
//   host's disk under drive paths (for the diagnostic trace and its tests),
//   the C runtime's text-mode fopen, message texts, COM apartments, and
//   user32's message-only windows (classes, windows, each thread's queue,
//   posted and sent messages) for the window notification path.
// What answers as a machine with no devices: device paths open nothing,
// SetupAPI's sets are empty, no library but kernel32 and user32 loads (no
// hid.dll, no cfgmgr32), no COM class is registered, no device notice ever
// comes, no Windows program runs. The simulated bus and the fake Core Audio
// sit over these, as under Wine.
#include <windows.h>
#include <windows_more.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ctype.h>
#include <limits.h>
#include <sched.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Each thread has its own. Most calls that succeed leave it untouched, so it has meaning only
// after a call has reported failure, except where a function below clears it on purpose.
thread_local DWORD t_lastError = 0;

// Records the error for the calling thread. Callers still return their own failure value, since
// that differs: FALSE, null, INVALID_HANDLE_VALUE or 0.
DWORD Fail(DWORD error) {
    t_lastError = error;
    return error;
}

// ---- Kernel objects ----

// One thread inside a wait: woken by any object it waits on.
struct Waiter {
    // Guards woken. It is taken while an object's lock is held, as the code that signals holds
    // that lock when it calls WakeAll. The reverse order must not occur, so Wait lets this lock go
    // before it looks at the objects again.
    std::mutex lock;
    pthread_cond_t cond;
    // Remembers a wake that arrives before the thread has gone to sleep. Without it, a signal sent
    // between the check of the objects and the wait on the condition would be lost.
    bool woken = false;
    Waiter() {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // Deadline gives absolute times on the monotonic clock, so the condition has to measure by
        // the same one. The default is the wall clock, on which such a time lies long past, and
        // which can also be set back or forward.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~Waiter() { pthread_cond_destroy(&cond); }
    void Wake() {
        std::lock_guard<std::mutex> hold(lock);
        woken = true;
        pthread_cond_signal(&cond);
    }
};

const uint32_t kMagic = 0x514D4F42;  // "QMOB"

struct Object {
    uint32_t magic = kMagic;
    // Starts at one for the creator, who passes that reference on to the handle table through
    // NewHandle.
    std::atomic<int> references{1};
    std::mutex lock;  // the object's own: its state and its waiters
    // Plain pointers to Waiters on the waiting threads' stacks. Each must be taken out again
    // before its owner leaves the waiting function.
    std::vector<Waiter*> waiters;
    // Virtual because Release deletes through the base. It also gives the type the run-time
    // information that From and CloseHandle rely on to tell one kind of object from another.
    virtual ~Object() { magic = 0; }
    // Under lock: whether a wait on it ends now, and what ending it takes.
    virtual bool Signalled() const { return false; }
    // Called under the same hold of the lock that found the object signalled, so no other waiter
    // can take the signal in between. Only Event overrides it; an ended thread stays signalled for
    // each later wait.
    virtual void Satisfy() {}
    // Wakes every waiter even where one alone can win. Each looks at its objects again: one takes
    // an auto-reset event and the rest go back to sleep.
    void WakeAll() {
        for (Waiter* w : waiters) w->Wake();
    }
    // Relaxed is enough because the caller already has the object held, by a reference or by the
    // slot's lock. The decrement below needs acquire and release, so that the thread that deletes
    // sees what the others wrote before they let go.
    void AddRef() { references.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

struct Event : Object {
    bool manual = false;
    bool set = false;
    bool Signalled() const override { return set; }
    // An auto-reset event is used up by the wait it ends; a manual one stays set until ResetEvent.
    void Satisfy() override {
        if (!manual) set = false;
    }
};

struct Thread : Object {
    bool ended = false;
    // Kept at STILL_ACTIVE until EndThread stores the real code together with ended, under the
    // lock.
    DWORD exitCode = STILL_ACTIVE;
    // Zero until the new thread has run far enough to store its own id; StartThread uses that zero
    // to know whether it still has to wait.
    DWORD id = 0;
    bool Signalled() const override { return ended; }
};

struct File : Object {
    int fd = -1;
    bool standard = false;  // one of the process's standard handles: never closed
    ~File() override {
        // Runs when the last reference goes. A handle closed while another thread is inside
        // ReadFile therefore leaves the descriptor open until that call has finished, and its
        // number cannot be reused under it.
        if (fd >= 0 && !standard) close(fd);
    }
};

struct Search : Object {
    // Filled whole when the search begins, so later changes to the folder do not show up in a
    // search under way.
    std::vector<std::pair<std::string, DWORD>> entries;  // name, attributes
    size_t next = 0;
};

struct Snapshot : Object {
    std::vector<DWORD> threads;
    // The position of the next entry to hand out; Thread32First sets it back to zero.
    size_t next = 0;
};

// The same value as INVALID_HANDLE_VALUE, as on Windows. From takes it for the running process,
// but From<File> still fails on it, because the object behind it is not a File.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// What the pseudo-handles of the process and the thread name for a wait:
// objects that are never signalled while the caller runs.
struct Running : Object {};

// The handle table. A handle is a slot's number; slots are never used
// twice, so a closed handle names nothing ever after (as a test of
// use-after-close wants it). Each slot has its own lock: a lookup orders
// itself only with what else is done to the same handle.
const size_t kChunkSlots = 4096;
// 4096 chunks of 4096 slots give 16,777,216 slots over the life of the process; once they are used
// up, NewHandle fails.
const size_t kChunks = 4096;

struct Slot {
    std::mutex lock;
    // Null before the handle is published and again after it is closed. Otherwise the slot owns
    // one reference to the object.
    Object* object = nullptr;
};

// Chunks are allocated when the first handle falls into them and are not freed, so a Slot pointer
// stays valid once found.
std::atomic<Slot*> g_chunks[kChunks];
// Starts at one because slot 0 would give the null handle.
std::atomic<size_t> g_nextSlot{1};

// Index 5000 is slot 904 of chunk 1. Looking up with create false returns null for a chunk nobody
// has allocated yet.
Slot* SlotAt(size_t index, bool create) {
    const size_t chunk = index / kChunkSlots;
    if (chunk >= kChunks) return nullptr;
    Slot* slots = g_chunks[chunk].load(std::memory_order_acquire);
    if (!slots && create) {
        Slot* fresh = new Slot[kChunkSlots];
        // Two threads may both build the chunk. The exchange lets one win; the loser's slots
        // variable is set to the winner's pointer, and it deletes its own array.
        if (g_chunks[chunk].compare_exchange_strong(slots, fresh, std::memory_order_acq_rel)) {
            slots = fresh;
        } else {
            delete[] fresh;
        }
    }
    return slots ? &slots[index % kChunkSlots] : nullptr;
}

// Takes over the caller's reference: on success the slot owns it, and on failure it is released
// here. In neither case may the caller release it again.
HANDLE NewHandle(Object* o) {
    const size_t index = g_nextSlot.fetch_add(1, std::memory_order_relaxed);
    Slot* slot = SlotAt(index, true);
    if (!slot) {
        o->Release();
        t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(slot->lock);
        slot->object = o;
    }
    // Leaves the two lowest bits clear, as in Windows' handles: slot 1 becomes handle 4 and slot 5
    // becomes 20. SlotOf refuses a value with either bit set.
    return reinterpret_cast<HANDLE>(index << 2);
}

Slot* SlotOf(HANDLE h) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(h);
    if (!value || (value & 3)) return nullptr;
    const size_t index = value >> 2;
    // A number not yet given out names nothing. One given out a moment ago may still have no chunk
    // or an empty slot, and the lookup then fails in the same way.
    if (index >= g_nextSlot.load(std::memory_order_relaxed)) return nullptr;
    return SlotAt(index, false);
}

// A counted hold on a handle's object.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* t) : m_t(t) {}
    // Empties the source so that the reference is released once. Declaring the move also removes
    // the copy, which would release it twice.
    Ref(Ref&& other) noexcept : m_t(other.m_t) { other.m_t = nullptr; }
    Ref& operator=(Ref&&) = delete;
    ~Ref() {
        if (m_t) m_t->Release();
    }
    T* operator->() const { return m_t; }
    T* Get() const { return m_t; }
    explicit operator bool() const { return m_t != nullptr; }
    // Hands the reference to the caller, who then has to call Release. Wait uses it to keep its
    // objects in a plain vector.
    T* Detach() {
        T* t = m_t;
        m_t = nullptr;
        return t;
    }

private:
    T* m_t = nullptr;
};

Running& RunningObject() {
    static Running* running = [] {
        Running* r = new Running;
        // A second reference above the creator's. From adds one for each Ref and the Ref gives it
        // back, so the count cannot fall to zero.
        r->AddRef();  // never let go
        return r;
    }();
    return *running;
}

// The object behind a handle, held, or empty (ERROR_INVALID_HANDLE set).
template <typename T>
Ref<T> From(HANDLE h) {
    Object* o = nullptr;
    if (h == kCurrentProcess || h == kCurrentThread) {
        o = &RunningObject();
        o->AddRef();
    } else if (Slot* slot = SlotOf(h)) {
        std::lock_guard<std::mutex> hold(slot->lock);
        o = slot->object;
        // The reference is taken while the slot is locked. Otherwise another thread could close
        // the handle and delete the object between the read of the pointer and this line.
        if (o) o->AddRef();
    }
    if (!o) {
        Fail(ERROR_INVALID_HANDLE);
        return Ref<T>();
    }
    // A handle of the wrong kind, such as an event passed to ReadFile, counts as invalid. The
    // reference is dropped after the slot's lock is gone, so a destructor does not run under it.
    T* t = dynamic_cast<T*>(o);
    if (!t) {
        o->Release();
        Fail(ERROR_INVALID_HANDLE);
        return Ref<T>();
    }
    return Ref<T>(t);
}

// The handle's object, taken out of the table.
Object* Take(HANDLE h) {
    Slot* slot = SlotOf(h);
    if (!slot) return nullptr;
    std::lock_guard<std::mutex> hold(slot->lock);
    // The table's reference goes to the caller. Of two threads closing the same handle one gets
    // the object and the other null, so it is released once.
    Object* o = slot->object;
    slot->object = nullptr;
    return o;
}

// An absolute time for pthread_cond_timedwait, so that a wait resumed after a spurious wake keeps
// its first limit. With 2500 ms at 10 s 700,000,000 ns the sum is 12 s 1,200,000,000 ns, which the
// carry makes 13 s 200,000,000 ns.
timespec Deadline(DWORD ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // The carry is required, as the timed wait refuses a nanosecond field of a full second or
    // more. Both parts are below one second, so carrying once is enough.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool Passed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Removes a single entry. A handle listed twice in one wait registers the waiter twice, and Wait
// calls this once for each index.
void Unregister(Object* o, Waiter* w) {
    std::lock_guard<std::mutex> hold(o->lock);
    for (size_t i = 0; i < o->waiters.size(); ++i) {
        if (o->waiters[i] == w) {
            o->waiters.erase(o->waiters.begin() + static_cast<ptrdiff_t>(i));
            break;
        }
    }
}

// One pass over the objects: the index of the first one whose wait ends
// (ended), or -1 with the waiter registered on those not yet registered.
// With all, every object must be signalled at once (their locks taken in
// address order).
long Check(std::vector<Object*>& objects, bool all, Waiter* w, std::vector<bool>& registered) {
    if (!all) {
        for (size_t i = 0; i < objects.size(); ++i) {
            // The test and the registration happen under one hold of the object's lock. A SetEvent
            // then comes either before the test, which sees it, or after the registration, which
            // wakes the waiter.
            std::lock_guard<std::mutex> hold(objects[i]->lock);
            if (objects[i]->Signalled()) {
                objects[i]->Satisfy();
                // The lowest signalled index wins, and the objects after it are neither tested nor
                // changed. Registrations made on earlier ones stay until Wait removes them.
                return static_cast<long>(i);
            }
            if (!registered[i]) {
                objects[i]->waiters.push_back(w);
                registered[i] = true;
            }
        }
        return -1;
    }
    std::vector<Object*> order(objects);
    std::sort(order.begin(), order.end());
    // An object listed twice must be locked once, as its mutex is not recursive. The sort above
    // keeps two threads that wait on the same objects in different orders from blocking each
    // other.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    for (Object* o : order) o->lock.lock();
    bool every = true;
    for (Object* o : order) every = every && o->Signalled();
    // No object is used up unless all are signalled. With one auto-reset event set and another
    // not, the first stays set for whoever else waits on it.
    if (every) {
        for (Object* o : order) o->Satisfy();
    } else {
        // Goes through the caller's list and not the sorted one, because registered is kept by the
        // caller's index. The locks are all still held here, so no signal can slip by.
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!registered[i]) {
                objects[i]->waiters.push_back(w);
                registered[i] = true;
            }
        }
    }
    for (Object* o : order) o->lock.unlock();
    return every ? 0 : -1;
}

DWORD Wait(DWORD count, const HANDLE* handles, bool all, DWORD ms) {
    // MAXIMUM_WAIT_OBJECTS is Windows' limit on one wait; a count of zero is refused too, and no
    // handle is looked at.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        Fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<Object*> objects;
    for (DWORD i = 0; i < count; ++i) {
        Ref<Object> o = From<Object>(handles[i]);
        // Snapshots and files are not things to wait on here. The references already collected are
        // released before the call fails.
        if (!o || dynamic_cast<Snapshot*>(o.Get()) || dynamic_cast<File*>(o.Get())) {
            for (Object* held : objects) held->Release();
            Fail(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // The references last until the end of the wait, so closing a handle meanwhile cannot free
        // an object this thread still looks at.
        objects.push_back(o.Detach());
    }
    Waiter w;
    std::vector<bool> registered(count, false);
    const timespec deadline = Deadline(ms == INFINITE ? 0 : ms);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        long index = Check(objects, all, &w, registered);
        if (index >= 0) {
            result = WAIT_OBJECT_0 + static_cast<DWORD>(index);
            break;
        }
        // A time-out of zero is a single look. It leaves the loop and does not return at once,
        // because the pass may have registered w and the clean-up below has to run.
        if (ms == 0) break;
        std::unique_lock<std::mutex> hold(w.lock);
        bool timedOut = false;
        // The flag and not the return of the wait decides, since a condition wait may come back
        // with nothing signalled.
        while (!w.woken && !timedOut) {
            if (ms == INFINITE) {
                pthread_cond_wait(&w.cond, w.lock.native_handle());
            } else {
                timedOut = pthread_cond_timedwait(&w.cond, w.lock.native_handle(), &deadline) == ETIMEDOUT;
            }
        }
        // Cleared before the objects are looked at again. A wake that arrives during that look
        // sets it anew, and the next round does not sleep.
        w.woken = false;
        // The next Check takes object locks, and a signalling thread holds such a lock while it
        // wants this one; keeping it would let the two block each other.
        hold.unlock();
        if (timedOut) {
            // A last look: one set just as the time ran out still counts.
            index = Check(objects, all, &w, registered);
            if (index >= 0) result = WAIT_OBJECT_0 + static_cast<DWORD>(index);
            break;
        }
        // Reached when the thread was woken but its time is over as well. Without this test, a
        // waiter that keeps losing an auto-reset event to others could go round past its limit.
        if (ms != INFINITE && Passed(deadline)) {
            index = Check(objects, all, &w, registered);
            if (index >= 0) result = WAIT_OBJECT_0 + static_cast<DWORD>(index);
            break;
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        // Has to finish before w goes out of scope. Unregister takes the object's lock, under
        // which wakes are sent, so afterwards nobody can still be using w.
        if (registered[i]) Unregister(objects[i], &w);
        objects[i]->Release();
    }
    return result;
}

// ---- Threads and fiber-local storage ----

const DWORD kFlsSlots = 128;

// What belongs to the slot for the whole process; the values themselves are kept per thread in
// FlsThread. Both fields are guarded by FlsLock.
struct FlsSlot {
    bool used = false;
    PFLS_CALLBACK_FUNCTION callback = nullptr;
};

// One thread's values. Read and written lock-free by their own thread, as
// Windows keeps them in the thread's own block; FlsFree clears another
// thread's under the registry's lock.
struct FlsThread {
    // Atomic because FlsAlloc and FlsFree write to other threads' blocks while the owners use them
    // without a lock.
    std::atomic<PVOID> values[kFlsSlots];
    FlsThread() {
        for (auto& v : values) v.store(nullptr, std::memory_order_relaxed);
    }
};

std::recursive_mutex& FlsLock() {
    // Allocated and not destroyed, so that threads still ending while the process's static objects
    // are torn down find a working lock. The set of threads below is kept the same way.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}
FlsSlot g_flsSlots[kFlsSlots];
std::set<FlsThread*>& FlsThreads() {
    static std::set<FlsThread*>* threads = new std::set<FlsThread*>;
    return *threads;
}

void FlsThreadEnd();

// Ends the thread's storage for a thread that did not start through the
// stand-in (the process's first thread, std::thread): at its exit.
struct FlsExitHook {
    // Set when a thread that did not start through ThreadMain gets its storage. For the others
    // EndThread runs the callbacks at the proper moment.
    bool armed = false;
    ~FlsExitHook() {
        if (armed) FlsThreadEnd();
    }
};

thread_local FlsThread* t_fls = nullptr;
thread_local FlsExitHook t_flsHook;
thread_local Thread* t_thread = nullptr;       // null: not started through the stand-in
thread_local sigjmp_buf* t_exitJump = nullptr;  // where ExitThread leaves the thread
thread_local volatile DWORD t_exitCode = 0;      // set before the jump

// Reading passes false: a thread that has stored nothing needs no block, and its values read as
// null. The block is entered in the set before t_fls points to it, so that FlsFree can find each
// value stored there.
FlsThread* CurrentFls(bool create) {
    if (t_fls || !create) return t_fls;
    FlsThread* fls = new FlsThread;
    {
        std::lock_guard<std::recursive_mutex> hold(FlsLock());
        FlsThreads().insert(fls);
    }
    t_fls = fls;
    if (!t_thread) t_flsHook.armed = true;
    return fls;
}

// The thread's callbacks, slot by slot, each value once. Run with no lock
// held: a callback may take locks that another thread holds while it sets a
// value of its own.
void FlsThreadEnd() {
    FlsThread* fls = t_fls;
    if (!fls) return;
    PFLS_CALLBACK_FUNCTION callbacks[kFlsSlots];
    {
        std::lock_guard<std::recursive_mutex> hold(FlsLock());
        // Once out of the set, the block is no longer visited by FlsFree. A value is therefore
        // handed either to this thread's callback or to FlsFree's, not to both. The callbacks are
        // copied because the slots may be freed or reused after the lock is gone.
        FlsThreads().erase(fls);
        for (DWORD i = 0; i < kFlsSlots; ++i) callbacks[i] = g_flsSlots[i].used ? g_flsSlots[i].callback : nullptr;
    }
    // Cleared before the callbacks run: one that reads a slot gets null, and one that stores a
    // value starts a new block and does not write into the one about to be deleted.
    t_fls = nullptr;
    for (DWORD i = 0; i < kFlsSlots; ++i) {
        PVOID value = fls->values[i].exchange(nullptr, std::memory_order_relaxed);
        if (value && callbacks[i]) callbacks[i](value);
    }
    delete fls;
}

// Made by StartThread and deleted by ThreadMain, or by StartThread if the host could not create
// the thread.
struct ThreadStart {
    unsigned(__stdcall* proc)(void*);
    void* argument;
    Thread* thread;
};

// The threads whose end has been signalled, by id: a snapshot no longer
// lists them, as Windows' does not once a thread has ended, though the
// host's thread may take a moment more to go. Relaxed: it orders nothing.
const size_t kThreadIds = size_t(1) << 22;  // the host's largest pid_max
std::atomic<uint8_t> g_ended[kThreadIds];

void MarkEnded(DWORD id, bool ended) {
    // An id beyond the table is ignored here, and the snapshot then lists it for as long as the
    // host does.
    if (id < kThreadIds) g_ended[id].store(ended ? 1 : 0, std::memory_order_relaxed);
}

void EndThread(Thread* self, DWORD code) {
    // The order matters to whoever waits on the handle: by the time the wait ends, the storage
    // callbacks have run and a new snapshot leaves this thread out.
    FlsThreadEnd();
    MarkEnded(GetCurrentThreadId(), true);
    {
        std::lock_guard<std::mutex> hold(self->lock);
        self->ended = true;
        self->exitCode = code;
        self->WakeAll();
    }
    t_thread = nullptr;
    // The running thread's own reference. If the handle was closed earlier, the object is deleted
    // here, so self must not be used afterwards.
    self->Release();
}

void* ThreadMain(void* argument) {
    ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    Thread* self = start.thread;
    t_thread = self;
    {
        std::lock_guard<std::mutex> hold(self->lock);
        self->id = static_cast<DWORD>(syscall(SYS_gettid));
        // The host may give a new thread the id of one that has ended, and the old mark would hide
        // it from snapshots.
        MarkEnded(self->id, false);
        // Lets StartThread go on if it waits for the id. Others who already wait for the thread's
        // end look, find it unended and sleep again.
        self->WakeAll();
    }
    sigjmp_buf exitJump;
    t_exitJump = &exitJump;
    // Returns zero the first time and runs the thread's procedure. After ExitThread's jump it
    // returns nonzero, the assignment is skipped, and the code that ExitThread stored stands.
    if (sigsetjmp(exitJump, 0) == 0) t_exitCode = start.proc(start.argument);
    t_exitJump = nullptr;
    EndThread(self, t_exitCode);
    return nullptr;
}

uintptr_t StartThread(unsigned(__stdcall* proc)(void*), void* argument, unsigned, unsigned* threadId) {
    Thread* thread = new Thread;
    // With the first reference, which goes to the handle, the object has two owners. It survives a
    // CloseHandle while the thread runs, and the thread's end while the handle is open.
    thread->AddRef();  // the running thread's own
    ThreadStart* start = new ThreadStart{proc, argument, thread};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t unused;
    int error = pthread_create(&unused, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    // No thread exists to give its reference back, so both are released here. The failure is
    // reported in errno, as _beginthreadex does, and as the last error, as CreateThread does.
    if (error) {
        delete start;
        thread->Release();
        thread->Release();
        errno = EAGAIN;
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (threadId) {
        // The id is the thread's own once it runs.
        Waiter w;
        {
            std::lock_guard<std::mutex> hold(thread->lock);
            // The id is tested and the waiter entered under one lock, so ThreadMain's wake cannot
            // fall in between. If the id is already there, nothing is registered and the
            // Unregister below finds nothing to remove.
            if (!thread->id) thread->waiters.push_back(&w);
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(thread->lock);
                if (thread->id) break;
            }
            std::unique_lock<std::mutex> hold(w.lock);
            while (!w.woken) pthread_cond_wait(&w.cond, w.lock.native_handle());
            w.woken = false;
        }
        // As in Wait, the waiter on this stack has to be out of the list before the block ends.
        Unregister(thread, &w);
        std::lock_guard<std::mutex> hold(thread->lock);
        *threadId = thread->id;
    }
    return reinterpret_cast<uintptr_t>(NewHandle(thread));
}

struct CreateThreadStart {
    LPTHREAD_START_ROUTINE proc;
    LPVOID argument;
};

// Adapts CreateThread's procedure type to the one StartThread takes. It frees the small block
// before calling, so nothing is left over if the procedure ends in ExitThread.
unsigned __stdcall CreateThreadMain(void* argument) {
    CreateThreadStart start = *static_cast<CreateThreadStart*>(argument);
    delete static_cast<CreateThreadStart*>(argument);
    return start.proc(start.argument);
}

// ---- Modules ----

char g_kernel32;
// A module handle here is the address of one of these characters. They need to be distinct and not
// null; what they contain is not read.
char g_user32;
char g_self;
HMODULE const kKernel32 = reinterpret_cast<HMODULE>(&g_kernel32);
HMODULE const kUser32 = reinterpret_cast<HMODULE>(&g_user32);
HMODULE const kSelf = reinterpret_cast<HMODULE>(&g_self);

bool SameNoCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Whether a library name or path is the named system library.
bool IsLibrary(const char* name, const char* library) {
    if (!name) return false;
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    // The name is compared without its folder, in any case and with or without the extension:
    // "C:\windows\system32\KERNEL32.DLL" matches kernel32, while "kernel32x.dll" fails on the
    // character after the eighth.
    const size_t n = strlen(library);
    return strncasecmp(base, library, n) == 0 && (base[n] == 0 || strcasecmp(base + n, ".dll") == 0);
}

bool IsKernel32(const char* name) { return IsLibrary(name, "kernel32"); }

HMODULE Load(const char* name) {
    if (IsKernel32(name)) return kKernel32;
    if (IsLibrary(name, "user32")) return kUser32;
    Fail(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Found through GetProcAddress but failing when called, so a caller has to take the path for a
// function that exists and refuses.
void* WINAPI AddDllDirectory(LPCWSTR) {
    Fail(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

// ---- Files ----

// A host path for a Windows one, as Wine maps them: any drive ("C:\\...")
// is the host's root, backslashes are slashes, "NUL" (in any folder) is the
// null device. A device interface path ("\\?\..." or "\\.\...") and a
// share name nothing.
bool HostPath(const char* name, std::string* path) {
    if (!name || !*name) return false;
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    // Tested before anything else is changed. It turns away any name that begins with two
    // separators, whichever way they lean.
    if (separator(name[0]) && separator(name[1])) return false;
    // The null device's name is the device in every folder.
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (separator(*p)) base = p + 1;
    // Looked at before the drive is removed, so "C:\logs\nul" gives the null device too. The
    // comparison ignores case.
    if (SameNoCase(base, "NUL")) {
        *path = "/dev/null";
        return true;
    }
    // The letter itself is dropped: "C:\logs\a.txt" and "D:\logs\a.txt" both become "/logs/a.txt".
    // A name without a drive stays relative to the current folder.
    if (isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name += 2;
    path->assign(name);
    for (char& c : *path)
        if (c == '\\') c = '/';
    // A bare drive such as "C:" leaves nothing over and is refused.
    return !path->empty();
}

// The Windows form of a host path: on drive C.
std::string WindowsPath(const std::string& host) {
    // A text that does not begin with a slash is returned as it is. That lets a value already in
    // Windows' form, such as a TMP of "C:\temp", pass through unchanged.
    if (host.empty() || host[0] != '/') return host;
    std::string path = "C:" + host;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// The general translation. CreateDirectoryA and RemoveDirectoryA treat some codes themselves
// first, where Windows answers differently for folders.
DWORD ErrorFromErrno(int e) {
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBADF: return ERROR_INVALID_HANDLE;
    default: return ERROR_GEN_FAILURE;
    }
}

// Reads errno, so nothing that might change it may come between the failed call and this one. The
// FALSE lets a caller fail and return in one statement.
BOOL FailErrno() {
    Fail(ErrorFromErrno(errno));
    return FALSE;
}

File* StandardFile(int fd) {
    File* f = new File;
    f->fd = fd;
    f->standard = true;
    return f;
}

// getenv returns a pointer into the environment, which a setenv in another thread can invalidate.
// The functions below hold this lock until they have copied the text.
std::mutex& EnvironmentLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// ---- COM ----

struct Apartment {
    // How many successful CoInitializeEx calls of this thread are still open. The mode belongs to
    // the first of them.
    int count = 0;
    DWORD mode = 0;
};
thread_local Apartment t_apartment;

// A system message text: Windows' for the codes the library shows, else a
// plain one. Ends with the line end Windows' texts end with.
std::string MessageText(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.\r\n";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.\r\n";
    case ERROR_ACCESS_DENIED: return "Access is denied.\r\n";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.\r\n";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.\r\n";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.\r\n";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.\r\n";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.\r\n";
    case ERROR_OPERATION_ABORTED:
        return "The I/O operation has been aborted because of either a thread exit or an application request.\r\n";
    case ERROR_CRC: return "Data error (cyclic redundancy check).\r\n";
    default: {
        // The system's codes and HRESULTs have a text; a code with the
        // customer bit, or past the system's range, has none.
        if ((code & 0x20000000u) || (code >= 0x10000u && !(code & 0x80000000u))) return std::string();
        // Reached by codes below 0x10000 and by those with the top bit set, unless the customer
        // bit is set: 0x80004005 gives "Error 2147500037.".
        char text[64];
        snprintf(text, sizeof(text), "Error %lu.\r\n", static_cast<unsigned long>(code));
        return text;
    }
    }
}

}  // namespace

extern "C" {

// ---- Last error, events, waits, time ----

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name) {
        // Named objects are the system's namespace: not modelled.
        Fail(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    Event* e = new Event;
    // No lock is needed for these two writes, as no other thread can know the event before
    // NewHandle publishes it.
    e->manual = manualReset != FALSE;
    e->set = initialState != FALSE;
    return NewHandle(e);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name) {
    // Refused here, so that the wide function can be called with no name and no text has to be
    // converted.
    if (name) {
        Fail(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    return CreateEventW(security, manualReset, initialState, nullptr);
}

BOOL WINAPI SetEvent(HANDLE h) {
    Ref<Event> e = From<Event>(h);
    if (!e) return FALSE;
    std::lock_guard<std::mutex> hold(e->lock);
    // An event holds one signal and does not count: two calls before any wait end a single wait on
    // an auto-reset event. The lock makes the change and the wake one step for Check.
    e->set = true;
    e->WakeAll();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
    Ref<Event> e = From<Event>(h);
    if (!e) return FALSE;
    std::lock_guard<std::mutex> hold(e->lock);
    e->set = false;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return Wait(1, &h, false, ms); }

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    return Wait(count, handles, waitAll != FALSE, ms);
}

BOOL WINAPI CloseHandle(HANDLE h) {
    if (h == kCurrentProcess || h == kCurrentThread) return TRUE;
    {
        // A held look at what the handle names. The braces end this hold before the object is
        // taken out of the table.
        Ref<Object> o = From<Object>(h);
        if (!o) return FALSE;
        File* f = dynamic_cast<File*>(o.Get());
        // Closing a standard handle reports success and leaves it in the table, so GetStdHandle
        // can go on giving out the same one.
        if (f && f->standard) return TRUE;
        if (dynamic_cast<Search*>(o.Get())) {
            Fail(ERROR_INVALID_HANDLE);  // FindClose's
            return FALSE;
        }
    }
    // Another thread may have closed the handle since the look above. Take then gives null, and
    // the second close fails as it should.
    Object* o = Take(h);
    if (!o) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Drops the table's reference. A wait or a read under way still holds its own, and the object
    // goes with the last of them.
    o->Release();
    return TRUE;
}

void WINAPI Sleep(DWORD ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    if (ms == INFINITE) {
        for (;;) pause();
    }
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time that is left back into t when a signal interrupts it, so the loop
    // sleeps the remainder and not the whole again.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

BOOL WINAPI SwitchToThread(void) {
    sched_yield();
    return TRUE;
}

ULONGLONG WINAPI GetTickCount64(void) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<ULONGLONG>(t.tv_sec) * 1000u + static_cast<ULONGLONG>(t.tv_nsec / 1000000L);
}

// Keeps the lower 32 bits, so the count starts again from zero after 2^32 ms, about 49.7 days.
// Differences taken in unsigned arithmetic stay right across that point.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* counter) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Counts nanoseconds, which agrees with the frequency of 1,000,000,000 reported below. If one
    // changes, the other has to.
    counter->QuadPart = static_cast<LONGLONG>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}

void WINAPI GetLocalTime(LPSYSTEMTIME out) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    struct tm local;
    localtime_r(&t.tv_sec, &local);
    // The C library counts years from 1900 and months from 0, where Windows has the full year and
    // months from 1.
    out->wYear = static_cast<WORD>(local.tm_year + 1900);
    out->wMonth = static_cast<WORD>(local.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    out->wDay = static_cast<WORD>(local.tm_mday);
    out->wHour = static_cast<WORD>(local.tm_hour);
    out->wMinute = static_cast<WORD>(local.tm_min);
    out->wSecond = static_cast<WORD>(local.tm_sec);
    out->wMilliseconds = static_cast<WORD>(t.tv_nsec / 1000000L);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME out) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    // 100 ns units since 1601.
    ULONGLONG value = (static_cast<ULONGLONG>(t.tv_sec) + 11644473600ull) * 10000000ull +
                      static_cast<ULONGLONG>(t.tv_nsec / 100);
    // The 64-bit count is split into halves, and a caller joins them again as high << 32 | low.
    // The Unix epoch itself comes out as 116,444,736,000,000,000.
    out->dwLowDateTime = static_cast<DWORD>(value);
    out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// ---- Threads ----

uintptr_t __cdecl _beginthreadex(void*, unsigned, unsigned(__stdcall* proc)(void*), void* argument, unsigned flags,
                                 unsigned* threadId) {
    if (!proc) {
        errno = EINVAL;
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return StartThread(proc, argument, flags, threadId);
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE proc, LPVOID argument, DWORD flags,
                           LPDWORD threadId) {
    CreateThreadStart* start = new CreateThreadStart{proc, argument};
    unsigned id = 0;
    // The address of id is passed only if the caller asked for it, since StartThread then waits
    // until the new thread has started running.
    uintptr_t h = StartThread(CreateThreadMain, start, flags, threadId ? &id : nullptr);
    if (!h) {
        delete start;
        return nullptr;
    }
    if (threadId) *threadId = id;
    return reinterpret_cast<HANDLE>(h);
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD code) {
    Ref<Thread> t = From<Thread>(h);
    if (!t) return FALSE;
    // ended and exitCode are written together under this lock. A thread that ends with the value
    // of STILL_ACTIVE cannot be told from a running one by this call, as on Windows; a wait on the
    // handle can tell.
    std::lock_guard<std::mutex> hold(t->lock);
    *code = t->ended ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD WINAPI GetThreadId(HANDLE h) {
    if (h == kCurrentThread) return GetCurrentThreadId();
    Ref<Thread> t = From<Thread>(h);
    if (!t) return 0;
    std::lock_guard<std::mutex> hold(t->lock);
    return t->id;
}

// The kernel's thread id, which is also the name of the thread's entry under /proc/self/task. The
// snapshot and the table of ended threads depend on these being the same numbers.
DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(syscall(SYS_gettid)); }
DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcess; }
HANDLE WINAPI GetCurrentThread(void) { return kCurrentThread; }

// Ends the thread where it stands: no destructor of its frames runs, as on
// Windows.
void WINAPI ExitThread(DWORD code) {
    // True for a thread inside ThreadMain. The jump goes back to its sigsetjmp lower on the same
    // stack, and EndThread then signals the handle.
    if (t_thread && t_exitJump) {
        // ThreadMain ends it with this code.
        t_exitCode = code;
        siglongjmp(*t_exitJump, 1);
    }
    FlsThreadEnd();
    pthread_exit(nullptr);
}

DWORD WINAPI FlsAlloc(PFLS_CALLBACK_FUNCTION callback) {
    std::lock_guard<std::recursive_mutex> hold(FlsLock());
    for (DWORD i = 0; i < kFlsSlots; ++i) {
        if (!g_flsSlots[i].used) {
            g_flsSlots[i].used = true;
            g_flsSlots[i].callback = callback;
            // A value left under this index from earlier use must not appear as the new owner's,
            // so the slot is cleared for every thread that has storage.
            for (FlsThread* t : FlsThreads()) t->values[i].store(nullptr, std::memory_order_relaxed);
            return i;
        }
    }
    Fail(ERROR_NO_MORE_ITEMS);
    return FLS_OUT_OF_INDEXES;
}

// Every thread's value in the slot goes to the callback, then the slot.
// The callbacks run after the lock is let go, as at a thread's end.
BOOL WINAPI FlsFree(DWORD slot) {
    PFLS_CALLBACK_FUNCTION callback = nullptr;
    std::vector<PVOID> values;
    {
        std::lock_guard<std::recursive_mutex> hold(FlsLock());
        if (slot >= kFlsSlots || !g_flsSlots[slot].used) {
            Fail(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        callback = g_flsSlots[slot].callback;
        for (FlsThread* t : FlsThreads()) {
            // The exchange takes the value out in one step. A thread that is already ending has
            // left the set and runs its callbacks for itself.
            PVOID value = t->values[slot].exchange(nullptr, std::memory_order_relaxed);
            if (value) values.push_back(value);
        }
        // The slot is given up before the callbacks run, so one of them may allocate it anew.
        g_flsSlots[slot].used = false;
        g_flsSlots[slot].callback = nullptr;
    }
    if (callback)
        for (PVOID value : values) callback(value);
    return TRUE;
}

PVOID WINAPI FlsGetValue(DWORD slot) {
    if (slot >= kFlsSlots) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FlsThread* fls = CurrentFls(false);
    // Null is also a valid value. Clearing the error lets the caller tell a slot holding null from
    // the failure above.
    t_lastError = ERROR_SUCCESS;
    return fls ? fls->values[slot].load(std::memory_order_relaxed) : nullptr;
}

BOOL WINAPI FlsSetValue(DWORD slot, PVOID value) {
    if (slot >= kFlsSlots) {
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CurrentFls(true)->values[slot].store(value, std::memory_order_relaxed);
    return TRUE;
}

// Thread-local slots come out of the same 128 as the fiber-local ones, with no callback, so
// nothing is called for their values at a thread's end or when they are freed.
DWORD WINAPI TlsAlloc(void) { return FlsAlloc(nullptr); }
BOOL WINAPI TlsFree(DWORD slot) { return FlsFree(slot); }
LPVOID WINAPI TlsGetValue(DWORD slot) { return FlsGetValue(slot); }
BOOL WINAPI TlsSetValue(DWORD slot, LPVOID value) { return FlsSetValue(slot, value); }

// ---- Critical sections, condition variables ----

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A thread may enter a section it already holds, and has to leave it as many times. With the
    // default type, the second entry could block for good.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
    InitializeCriticalSection(section);
    return TRUE;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->mutex); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    // Also succeeds for the thread that already owns the section, which then has one more leave to
    // make.
    return pthread_mutex_trylock(&section->mutex) == 0;
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE variable) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // SleepConditionVariableCS passes a time from Deadline, so the two have to use the same clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&variable->cond, &attr);
    pthread_condattr_destroy(&attr);
}

void WINAPI WakeConditionVariable(PCONDITION_VARIABLE variable) { pthread_cond_signal(&variable->cond); }
void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE variable) { pthread_cond_broadcast(&variable->cond); }

// The caller must hold the section. It is given up during the sleep and held again on return,
// after a time-out too. TRUE can also follow a spurious wake, so callers test their condition in a
// loop.
BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE variable, PCRITICAL_SECTION section, DWORD ms) {
    if (ms == INFINITE) {
        pthread_cond_wait(&variable->cond, &section->mutex);
        return TRUE;
    }
    const timespec deadline = Deadline(ms);
    if (pthread_cond_timedwait(&variable->cond, &section->mutex, &deadline) == ETIMEDOUT) {
        Fail(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

// ---- Files ----

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                          HANDLE) {
    std::string path;
    if (!HostPath(name, &path)) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool reads = (access & GENERIC_READ) != 0;
    // The right to append counts as writing. An access of zero, used to ask about a file, falls
    // through to O_RDONLY below.
    const bool writes = (access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
    int mode = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    // Append without the general right to write makes the host place each write at the file's
    // current end, which keeps lines from several writers from overwriting each other.
    if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE)) mode |= O_APPEND;
    switch (disposition) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: mode |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    case TRUNCATE_EXISTING: mode |= O_TRUNC; break;
    default: Fail(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // Makes the open fail with ELOOP on a link and not follow it; the second attempt below depends
    // on that.
    if (flags & FILE_FLAG_OPEN_REPARSE_POINT) mode |= O_NOFOLLOW;
    struct stat info;
    // The host would let a folder be opened for reading, so it has to be refused here, before the
    // open.
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        Fail(ERROR_ACCESS_DENIED);  // a directory needs backup semantics
        return INVALID_HANDLE_VALUE;
    }
    int fd = open(path.c_str(), mode | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ELOOP && (flags & FILE_FLAG_OPEN_REPARSE_POINT)) {
        // The link itself, as Windows opens a reparse point.
        fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        FailErrno();
        return INVALID_HANDLE_VALUE;
    }
    File* f = new File;
    f->fd = fd;
    return NewHandle(f);
}

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE tmpl) {
    char narrow[PATH_MAX];
    if (!name || wcstombs(narrow, name, sizeof(narrow)) == static_cast<size_t>(-1)) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // wcstombs writes no terminator if the text fills the buffer exactly.
    narrow[sizeof(narrow) - 1] = 0;
    return CreateFileA(narrow, access, share, security, disposition, flags, tmpl);
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped) {
    Ref<File> f = From<File>(h);
    if (!f) return FALSE;
    // Reads from the descriptor's own position. At the end of the file this is zero bytes and
    // still TRUE, so callers recognise the end by the count.
    ssize_t n = ::read(f->fd, buffer, length);
    if (n < 0) return FailErrno();
    if (read) *read = static_cast<DWORD>(n);
    if (overlapped) {
        overlapped->Internal = 0;
        overlapped->InternalHigh = static_cast<ULONG_PTR>(n);
        // Signalled last, after the count and the status are stored, so that whoever waits on the
        // event finds them complete.
        if (overlapped->hEvent) SetEvent(overlapped->hEvent);
    }
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    Ref<File> f = From<File>(h);
    if (!f) return FALSE;
    ssize_t n = ::write(f->fd, buffer, length);
    if (n < 0) return FailErrno();
    if (written) *written = static_cast<DWORD>(n);
    if (overlapped) {
        overlapped->Internal = 0;
        overlapped->InternalHigh = static_cast<ULONG_PTR>(n);
        // The same order as in ReadFile: the results first, then the event that announces them.
        if (overlapped->hEvent) SetEvent(overlapped->hEvent);
    }
    return TRUE;
}

// Files' operations end at once; nothing is ever pending.
BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL) {
    if (!From<File>(h)) return FALSE;
    // ReadFile and WriteFile left the count here. The last argument, whether to wait, makes no
    // difference, since the operation is already over.
    if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE h) { return From<File>(h) ? TRUE : FALSE; }

BOOL WINAPI CancelIoEx(HANDLE h, LPOVERLAPPED) {
    if (!From<File>(h)) return FALSE;
    // The answer Windows gives if there was no request to cancel. CancelIo above succeeds in the
    // same case, which is its way of saying so.
    Fail(ERROR_NOT_FOUND);
    return FALSE;
}

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    if (!From<File>(h)) return FALSE;
    // A valid handle to a file is no device, so each control code is refused. An invalid handle is
    // reported as such before that.
    Fail(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL WINAPI GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
    Ref<File> f = From<File>(h);
    if (!f) return FALSE;
    struct stat info;
    if (fstat(f->fd, &info) != 0) return FailErrno();
    size->QuadPart = info.st_size;
    return TRUE;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION out) {
    Ref<File> f = From<File>(h);
    if (!f) return FALSE;
    struct stat info;
    if (fstat(f->fd, &info) != 0) return FailErrno();
    memset(out, 0, sizeof(*out));
    // fstat sees a link only through a descriptor opened on the link itself; an ordinary open has
    // already followed it.
    out->dwFileAttributes = S_ISDIR(info.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                            : S_ISLNK(info.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
                            : S_ISREG(info.st_mode) ? FILE_ATTRIBUTE_NORMAL
                                                    : FILE_ATTRIBUTE_DEVICE;
    out->dwVolumeSerialNumber = static_cast<DWORD>(info.st_dev);
    out->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_size) >> 32);
    out->nFileSizeLow = static_cast<DWORD>(info.st_size);
    out->nNumberOfLinks = static_cast<DWORD>(info.st_nlink);
    // The host's inode number in two halves. With the volume number above it identifies the file,
    // so two hard links to one file give equal results.
    out->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_ino) >> 32);
    out->nFileIndexLow = static_cast<DWORD>(info.st_ino);
    return TRUE;
}

DWORD WINAPI GetFileType(HANDLE h) {
    Ref<File> f = From<File>(h);
    if (!f) return FILE_TYPE_UNKNOWN;
    struct stat info;
    if (fstat(f->fd, &info) != 0) {
        FailErrno();
        return FILE_TYPE_UNKNOWN;
    }
    // FILE_TYPE_UNKNOWN is also what a failure returns; with the error cleared, the caller can
    // tell the two apart.
    t_lastError = ERROR_SUCCESS;
    if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(info.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    std::string a, b;
    if (!HostPath(from, &a) || !HostPath(to, &b)) {
        Fail(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    struct stat info;
    // lstat and not stat, so that a link whose target is missing still counts as an existing name.
    // With the replace flag, rename does the replacing itself.
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && lstat(b.c_str(), &info) == 0) {
        Fail(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (rename(a.c_str(), b.c_str()) != 0) return FailErrno();
    return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR name) {
    std::string path;
    if (!HostPath(name, &path)) {
        Fail(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    struct stat info;
    // Does not follow links: a link to a folder is unlinked like a file, while a folder itself is
    // refused.
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        Fail(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (unlink(path.c_str()) != 0) return FailErrno();
    return TRUE;
}

BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
    std::string path;
    if (!HostPath(name, &path)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (mkdir(path.c_str(), 0755) != 0) {
        // The general translation would give ERROR_FILE_EXISTS for this. Callers that accept an
        // existing folder test for the code set here.
        if (errno == EEXIST) {
            Fail(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // For mkdir this means that a parent folder is missing, hence the path and not the file.
        if (errno == ENOENT) {
            Fail(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        return FailErrno();
    }
    return TRUE;
}

BOOL WINAPI RemoveDirectoryA(LPCSTR name) {
    std::string path;
    if (!HostPath(name, &path)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (rmdir(path.c_str()) != 0) {
        // The name exists but is no folder, for which Windows has a code of its own.
        if (errno == ENOTDIR) {
            Fail(ERROR_DIRECTORY);
            return FALSE;
        }
        return FailErrno();
    }
    return TRUE;
}

DWORD WINAPI GetFileAttributesA(LPCSTR name) {
    std::string path;
    struct stat info;
    if (!HostPath(name, &path) || lstat(path.c_str(), &info) != 0) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    // A link reports the reparse flag and, if it leads to a folder, the directory flag as well.
    // One whose target is missing has the reparse flag alone.
    if (S_ISLNK(info.st_mode)) {
        struct stat target;
        DWORD kind = stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
        return FILE_ATTRIBUTE_REPARSE_POINT | kind;
    }
    return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR name) {
    std::string path;
    if (!HostPath(name, &path)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (chdir(path.c_str()) != 0) return FailErrno();
    return TRUE;
}

DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
    char host[PATH_MAX];
    if (!getcwd(host, sizeof(host))) {
        FailErrno();
        return 0;
    }
    const std::string path = WindowsPath(host);
    DWORD length = static_cast<DWORD>(path.size());
    // Windows' two meanings of the result: the length without the terminator on success, the size
    // needed with it if the buffer is too small. "C:\tmp" has 6 characters, so a size of 6 returns
    // 7, and a size of 7 copies and returns 6.
    if (!buffer || size <= length) return length + 1;
    memcpy(buffer, path.c_str(), length + 1);
    return length;
}

// TMP, TEMP, else /tmp/; with its separator at the end, as Windows gives it.
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer) {
    std::string path;
    {
        std::lock_guard<std::mutex> hold(EnvironmentLock());
        const char* value = getenv("TMP");
        if (!value || !*value) value = getenv("TEMP");
        // The text is copied into path before the lock is let go, as the pointer from getenv is
        // not good beyond that. An empty variable counts as unset.
        path = WindowsPath(value && *value ? value : "/tmp");
    }
    if (path.back() != '/' && path.back() != '\\') path += '\\';
    DWORD length = static_cast<DWORD>(path.size());
    if (!buffer || size <= length) return length + 1;
    memcpy(buffer, path.c_str(), length + 1);
    return length;
}

HANDLE WINAPI GetStdHandle(DWORD which) {
    // Made once, on the first call for any of the three, so each later call returns the same
    // handles. The language makes this first use correct between threads too.
    static HANDLE const in = NewHandle(StandardFile(0));
    static HANDLE const out = NewHandle(StandardFile(1));
    static HANDLE const err = NewHandle(StandardFile(2));
    if (which == STD_INPUT_HANDLE) return in;
    if (which == STD_OUTPUT_HANDLE) return out;
    if (which == STD_ERROR_HANDLE) return err;
    Fail(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI SetHandleInformation(HANDLE h, DWORD, DWORD) { return From<Object>(h) ? TRUE : FALSE; }

BOOL WINAPI FlushFileBuffers(HANDLE h) {
    Ref<File> f = From<File>(h);
    if (!f) return FALSE;
    // The host refuses to sync pipes and terminals with EINVAL. There is nothing to flush in them,
    // so that counts as done.
    return fsync(f->fd) == 0 || errno == EINVAL ? TRUE : FailErrno();
}

// ---- Environment, system, messages, memory ----

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    std::lock_guard<std::mutex> hold(EnvironmentLock());
    const char* value = getenv(name);
    if (!value) {
        Fail(203);  // ERROR_ENVVAR_NOT_FOUND
        return 0;
    }
    DWORD length = static_cast<DWORD>(strlen(value));
    if (!buffer || size <= length) return length + 1;
    memcpy(buffer, value, length + 1);
    return length;
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
    std::lock_guard<std::mutex> hold(EnvironmentLock());
    // A null value removes the variable, while an empty text sets it to nothing. Both host calls
    // return nonzero on failure.
    if (value ? setenv(name, value, 1) : unsetenv(name)) return FailErrno();
    return TRUE;
}

UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size) {
    static const char kDirectory[] = "C:\\windows\\system32";
    const UINT length = sizeof(kDirectory) - 1;
    if (!buffer || size <= length) return length + 1;
    memcpy(buffer, kDirectory, length + 1);
    return length;
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
    // The caller fills in the size first; a smaller structure is refused before anything is
    // written to it.
    if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // What a manifest-less program is told on Windows 8 and later.
    info->dwMajorVersion = 6;
    info->dwMinorVersion = 2;
    info->dwBuildNumber = 9200;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = 0;
    return TRUE;
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T size) {
    // A request for zero bytes still gets a block, so null means failure alone.
    void* p = (flags & LMEM_ZEROINIT) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
    if (!p) Fail(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
    free(memory);
    return nullptr;
}

// System texts only (FORMAT_MESSAGE_FROM_SYSTEM), no inserts.
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID, DWORD code, DWORD, LPSTR buffer, DWORD size, va_list*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string text = MessageText(code);
    if (text.empty()) {
        Fail(317);  // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    const DWORD length = static_cast<DWORD>(text.size());
    // With this flag, buffer is really the address of a pointer, cast to LPSTR. The text goes into
    // a new block that the caller frees with LocalFree, and size is not consulted.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, length + 1));
        if (!out) return 0;
        memcpy(out, text.c_str(), length + 1);
        *reinterpret_cast<char**>(buffer) = out;
        return length;
    }
    if (size <= length) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, text.c_str(), length + 1);
    return length;
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD code, DWORD, LPWSTR buffer, DWORD size, va_list*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string text = MessageText(code);
    if (text.empty()) {
        Fail(317);  // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    const DWORD length = static_cast<DWORD>(text.size());
    WCHAR* out = buffer;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (length + 1) * sizeof(WCHAR)));
        if (!out) return 0;
        *reinterpret_cast<WCHAR**>(buffer) = out;
    } else if (size <= length) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Widening byte by byte works because the texts are plain ASCII. The loop runs up to and
    // including length, so the terminator is copied too.
    for (DWORD i = 0; i <= length; ++i) out[i] = static_cast<WCHAR>(static_cast<unsigned char>(text.c_str()[i]));
    return length;
}

LPVOID WINAPI VirtualAlloc(LPVOID, SIZE_T size, DWORD, DWORD protect) {
    // Protections other than no access and read-only are mapped as readable and writable. The
    // pages come zeroed, as they do on Windows.
    int prot = protect == PAGE_NOACCESS ? PROT_NONE : protect == PAGE_READONLY ? PROT_READ : PROT_READ | PROT_WRITE;
    void* p = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return p;
}

BOOL WINAPI VirtualProtect(LPVOID address, SIZE_T size, DWORD protect, PDWORD old) {
    int prot = protect == PAGE_NOACCESS ? PROT_NONE : protect == PAGE_READONLY ? PROT_READ : PROT_READ | PROT_WRITE;
    if (mprotect(address, size, prot) != 0) return FailErrno();
    // The earlier protection is not looked up but reported as read and write, so a caller that
    // restores it gets a writable page again.
    if (old) *old = PAGE_READWRITE;
    return TRUE;
}

// The tests' pages are one page each.
BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD) {
    // Windows frees a whole region when given size zero, but munmap needs a length and none was
    // recorded; one page is assumed.
    if (munmap(address, size ? size : static_cast<size_t>(sysconf(_SC_PAGESIZE))) != 0) return FailErrno();
    return TRUE;
}

// The region around an address, from the host's map of the process.
SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T size) {
    if (!info || size < sizeof(*info)) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    memset(info, 0, sizeof(*info));
    // Rounds down to the page: with 4096-byte pages, 0x12345 becomes 0x12000. These first values
    // describe a free page and stand if no mapping contains the address.
    info->BaseAddress = reinterpret_cast<PVOID>(at & ~(page - 1));
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
    info->RegionSize = page;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) {
        FailErrno();
        return 0;
    }
    uintptr_t nextStart = UINTPTR_MAX;
    char line[512];
    while (fgets(line, sizeof(line), maps)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        // The end is exclusive in the host's list. The first line that contains the address fills
        // in the answer and ends the search.
        if (at >= start && at < end) {
            const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
            info->BaseAddress = reinterpret_cast<PVOID>(start);
            info->AllocationBase = reinterpret_cast<PVOID>(start);
            info->RegionSize = end - start;
            info->State = MEM_COMMIT;
            info->Type = MEM_PRIVATE;
            info->Protect = !r && !w && !x ? PAGE_NOACCESS
                            : x             ? (w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE)
                            : w             ? PAGE_READWRITE
                                            : PAGE_READONLY;
            info->AllocationProtect = info->Protect;
            fclose(maps);
            return sizeof(*info);
        }
        // The address may lie in a gap. The nearest mapping above it is remembered, and the free
        // region then reaches from the address's page to there.
        if (start > at && start < nextStart) nextStart = start;
    }
    fclose(maps);
    if (nextStart != UINTPTR_MAX) info->RegionSize = nextStart - reinterpret_cast<uintptr_t>(info->BaseAddress);
    return sizeof(*info);
}

void WINAPI OutputDebugStringA(LPCSTR) {}

int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) { return strcasecmp(a, b); }

// ---- user32: message-only windows ----
//
// One lock for all of it, as user32 has; a thread's queue wakes it by its
// own condition.

}  // extern "C"

namespace {

// Shared between the sender and the receiving queue. A sender that gives up can return while the
// entry is still queued, and the receiver can still finish with it.
struct SentMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool started = false;
    bool done = false;
    bool abandoned = false;  // the sender's time ran out before it started
    LRESULT result = 0;
};

struct Queue {
    // One condition serves the owner waiting for messages and the senders waiting for results.
    // That is why it is notified with notify_all: waking a single thread could reach the wrong
    // one.
    std::condition_variable changed;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
};

struct WindowClass {
    WNDPROC proc;
    HINSTANCE instance;
    // The class's windows that still exist; while there are some, UnregisterClassW refuses.
    int windows = 0;
};

struct Window {
    WNDPROC proc;
    // The creating thread. Messages go to its queue, and it alone may destroy the window.
    DWORD thread;
    std::wstring className;
};

struct User {
    std::mutex lock;
    std::map<std::wstring, WindowClass> classes;  // by lower-case name
    std::map<HWND, Window> windows;
    std::map<DWORD, std::shared_ptr<Queue>> queues;  // by thread id
    // Rises by two with each window and does not go back, so the handle of a destroyed window does
    // not come to mean a new one.
    uintptr_t nextWindow = 0x10000;
};

User& U() {
    static User* user = new User;
    return *user;
}

std::wstring ClassKey(LPCWSTR name) {
    std::wstring key(name ? name : L"");
    // Class names ignore case, so they are stored and looked up in lower case.
    for (wchar_t& c : key) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return key;
}

// Lock held.
std::shared_ptr<Queue> QueueOf(DWORD thread) {
    // Made on first use, whether by the thread itself or by one that posts to it. Callers keep the
    // shared pointer while they sleep on the queue's condition.
    std::shared_ptr<Queue>& q = U().queues[thread];
    if (!q) q = std::make_shared<Queue>();
    return q;
}

// Lock held. The window's procedure, or null.
WNDPROC ProcOf(HWND window) {
    auto it = U().windows.find(window);
    return it == U().windows.end() ? nullptr : it->second.proc;
}

// Runs the messages sent to this thread's windows; the lock is dropped
// around each procedure.
void RunSent(std::unique_lock<std::mutex>& hold, Queue& q) {
    while (!q.sent.empty()) {
        std::shared_ptr<SentMessage> m = q.sent.front();
        // Taken out before it runs. The procedure may itself come back here through GetMessageW,
        // and must not find the same message again.
        q.sent.pop_front();
        if (m->abandoned) continue;
        // From here on the sender no longer gives up at its deadline. It is set under the lock, so
        // a message is either abandoned or run, not both.
        m->started = true;
        WNDPROC proc = ProcOf(m->window);
        // The procedure may call any function of this section, and each takes the same
        // non-recursive lock.
        hold.unlock();
        LRESULT result = proc ? proc(m->window, m->message, m->wParam, m->lParam) : 0;
        hold.lock();
        m->result = result;
        m->done = true;
        // The sender sleeps on the receiving thread's queue, not on its own, so this is the
        // condition to notify.
        q.changed.notify_all();
    }
}

}  // namespace

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* c) {
    if (!c || c->cbSize != sizeof(WNDCLASSEXW) || !c->lpszClassName || !c->lpfnWndProc) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> hold(U().lock);
    std::wstring key = ClassKey(c->lpszClassName);
    if (U().classes.count(key)) {
        Fail(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    U().classes[key] = WindowClass{c->lpfnWndProc, c->hInstance, 0};
    // Not zero, which would mean failure: the first class gives 0xC001.
    return static_cast<ATOM>(0xC000 + U().classes.size());
}

BOOL WINAPI UnregisterClassW(LPCWSTR name, HINSTANCE) {
    std::lock_guard<std::mutex> hold(U().lock);
    auto it = U().classes.find(ClassKey(name));
    if (it == U().classes.end()) {
        Fail(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (it->second.windows) {
        Fail(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    U().classes.erase(it);
    return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR, DWORD, int, int, int, int, HWND parent, HMENU,
                            HINSTANCE, LPVOID) {
    if (parent != HWND_MESSAGE) {
        Fail(ERROR_CALL_NOT_IMPLEMENTED);  // only message-only windows here
        return nullptr;
    }
    HWND window;
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> hold(U().lock);
        std::wstring key = ClassKey(className);
        auto it = U().classes.find(key);
        if (it == U().classes.end()) {
            Fail(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // Counted before the lock is let go, so that the class cannot be unregistered while the
        // window is being created.
        ++it->second.windows;
        proc = it->second.proc;
        window = reinterpret_cast<HWND>(U().nextWindow);
        U().nextWindow += 2;
        // Entered before the procedure is called, so that it can already use the handle, for
        // instance to post to itself.
        U().windows[window] = Window{proc, GetCurrentThreadId(), key};
        QueueOf(GetCurrentThreadId());
    }
    // Zero from the first message or -1 from the second refuses the window, and the second is not
    // sent if the first was refused. Both come without a creation structure: lParam is 0.
    if (!proc(window, WM_NCCREATE, 0, 0) || proc(window, WM_CREATE, 0, 0) == -1) {
        // Sends the two destroy messages and undoes the count. The error is set after it, so that
        // the failed creation is what the caller sees.
        DestroyWindow(window);
        Fail(ERROR_GEN_FAILURE);
        return nullptr;
    }
    return window;
}

BOOL WINAPI DestroyWindow(HWND window) {
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> hold(U().lock);
        auto it = U().windows.find(window);
        if (it == U().windows.end()) {
            Fail(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (it->second.thread != GetCurrentThreadId()) {
            Fail(ERROR_ACCESS_DENIED);  // only its own thread destroys a window
            return FALSE;
        }
        proc = it->second.proc;
    }
    // Called without the lock, as the procedure may use the functions of this section. The window
    // is still in the map, so its handle works during both messages.
    proc(window, WM_DESTROY, 0, 0);
    proc(window, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> hold(U().lock);
    // Looked up again because the procedure may have destroyed the window in the meantime; the
    // count must not go down twice.
    auto it = U().windows.find(window);
    if (it == U().windows.end()) return TRUE;
    auto c = U().classes.find(it->second.className);
    if (c != U().classes.end()) --c->second.windows;
    U().windows.erase(it);
    // What was posted to it goes with it; what was sent ends with 0.
    std::shared_ptr<Queue> q = QueueOf(GetCurrentThreadId());
    // Goes from the back, so that removing an entry does not shift those still to be looked at.
    for (size_t i = q->posted.size(); i-- > 0;)
        if (q->posted[i].hwnd == window) q->posted.erase(q->posted.begin() + static_cast<ptrdiff_t>(i));
    for (auto& m : q->sent) {
        if (m->window == window && !m->started) {
            // Ends the sender's loop; abandoned tells it that the window has gone, and makes
            // RunSent skip the entry still in the queue.
            m->done = true;
            m->abandoned = true;
        }
    }
    q->changed.notify_all();
    return TRUE;
}

LRESULT WINAPI DefWindowProcW(HWND, UINT message, WPARAM wParam, LPARAM) {
    // CreateWindowExW takes zero here for a refusal, so a procedure that passes this message on
    // relies on the TRUE.
    if (message == WM_NCCREATE) return TRUE;
    if (message == WM_DEVICECHANGE && wParam == DBT_DEVICEQUERYREMOVE) return TRUE;
    return 0;
}

// This thread's next message (sent ones run on the way); 0 for WM_QUIT.
BOOL WINAPI GetMessageW(LPMSG out, HWND window, UINT first, UINT last) {
    if (!out || window || first || last) {
        Fail(ERROR_INVALID_PARAMETER);  // only the whole queue is modelled
        return -1;
    }
    std::unique_lock<std::mutex> hold(U().lock);
    std::shared_ptr<Queue> q = QueueOf(GetCurrentThreadId());
    for (;;) {
        // Sent messages run before a posted one is taken, and again after each wake, so a thread
        // sitting in this call still answers its senders.
        RunSent(hold, *q);
        if (!q->posted.empty()) {
            *out = q->posted.front();
            q->posted.pop_front();
            // FALSE ends the usual message loop, yet *out has been filled in all the same. The -1
            // above is nonzero, so loops have to test for it separately.
            return out->message != WM_QUIT;
        }
        q->changed.wait(hold);
    }
}

LRESULT WINAPI DispatchMessageW(const MSG* message) {
    if (!message) return 0;
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> hold(U().lock);
        // Looked up under the lock and called outside it. For a window destroyed since the message
        // was taken there is no procedure, and the result is 0.
        proc = ProcOf(message->hwnd);
    }
    return proc ? proc(message->hwnd, message->message, message->wParam, message->lParam) : 0;
}

BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> hold(U().lock);
    auto it = U().windows.find(window);
    if (it == U().windows.end()) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::shared_ptr<Queue> q = QueueOf(it->second.thread);
    MSG m = {};
    m.hwnd = window;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = GetTickCount();
    // Appended at the end, so posted messages arrive in the order they were posted. The call does
    // not wait for them to be handled.
    q->posted.push_back(m);
    q->changed.notify_all();
    return TRUE;
}

BOOL WINAPI IsWindow(HWND window) {
    std::lock_guard<std::mutex> hold(U().lock);
    return U().windows.count(window) ? TRUE : FALSE;
}

// On the window's thread, inside its GetMessageW; at once from that thread.
// A message not started when the time runs out is not delivered.
LRESULT WINAPI SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT, UINT ms,
                                   DWORD_PTR* result) {
    std::unique_lock<std::mutex> hold(U().lock);
    auto it = U().windows.find(window);
    if (it == U().windows.end()) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The thread's own queue could not be served while it slept here, so the procedure is called
    // directly and the time limit does not apply.
    if (it->second.thread == GetCurrentThreadId()) {
        WNDPROC proc = it->second.proc;
        hold.unlock();
        LRESULT r = proc(window, message, wParam, lParam);
        if (result) *result = static_cast<DWORD_PTR>(r);
        return TRUE;
    }
    std::shared_ptr<Queue> q = QueueOf(it->second.thread);
    auto m = std::make_shared<SentMessage>();
    m->window = window;
    m->message = message;
    m->wParam = wParam;
    m->lParam = lParam;
    q->sent.push_back(m);
    q->changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m->done) {
        // The time-out counts only while the message is still unstarted. Once the procedure is
        // running, the sender stays until there is a result, even past the deadline.
        if (q->changed.wait_until(hold, deadline) == std::cv_status::timeout && !m->done && !m->started) {
            m->abandoned = true;
            Fail(ERROR_TIMEOUT);
            return 0;
        }
    }
    // done and abandoned together come from DestroyWindow: the window went before the message was
    // started.
    if (m->abandoned) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (result) *result = static_cast<DWORD_PTR>(m->result);
    return TRUE;
}

// The system's notices: with no device, none ever comes.
HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD) {
    if (!filter || !IsWindow(static_cast<HWND>(recipient))) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A small allocation that serves as a distinct token that is not null;
    // UnregisterDeviceNotification frees it.
    return new int(0);
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY notification) {
    if (!notification) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<int*>(notification);
    return TRUE;
}

// ---- Libraries ----

HMODULE WINAPI LoadLibraryA(LPCSTR name) { return Load(name); }

HMODULE WINAPI LoadLibraryExA(LPCSTR name, HANDLE file, DWORD) {
    // The file argument is reserved on Windows and has to be null.
    if (file) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(name);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    if (module == kKernel32 && name) {
        struct Export {
            const char* name;
            void* function;
        };
        // A caller that looks up a further kernel32 function gets null until it is added here,
        // even if this file defines it. Names are compared exactly, with case.
        static const Export kExports[] = {
            {"AddDllDirectory", reinterpret_cast<void*>(&AddDllDirectory)},
            {"CancelIoEx", reinterpret_cast<void*>(&CancelIoEx)},
            {"InitializeConditionVariable", reinterpret_cast<void*>(&InitializeConditionVariable)},
            {"WakeConditionVariable", reinterpret_cast<void*>(&WakeConditionVariable)},
            {"WakeAllConditionVariable", reinterpret_cast<void*>(&WakeAllConditionVariable)},
            {"SleepConditionVariableCS", reinterpret_cast<void*>(&SleepConditionVariableCS)},
        };
        for (const Export& e : kExports)
            if (strcmp(e.name, name) == 0) return reinterpret_cast<FARPROC>(e.function);
    }
    if (module == kUser32 && name) {
        struct Export {
            const char* name;
            void* function;
        };
        static const Export kExports[] = {
            {"RegisterClassExW", reinterpret_cast<void*>(&RegisterClassExW)},
            {"UnregisterClassW", reinterpret_cast<void*>(&UnregisterClassW)},
            {"CreateWindowExW", reinterpret_cast<void*>(&CreateWindowExW)},
            {"DestroyWindow", reinterpret_cast<void*>(&DestroyWindow)},
            {"DefWindowProcW", reinterpret_cast<void*>(&DefWindowProcW)},
            {"GetMessageW", reinterpret_cast<void*>(&GetMessageW)},
            {"DispatchMessageW", reinterpret_cast<void*>(&DispatchMessageW)},
            {"PostMessageW", reinterpret_cast<void*>(&PostMessageW)},
            {"IsWindow", reinterpret_cast<void*>(&IsWindow)},
            {"SendMessageTimeoutW", reinterpret_cast<void*>(&SendMessageTimeoutW)},
            {"RegisterDeviceNotificationW", reinterpret_cast<void*>(&RegisterDeviceNotificationW)},
            {"UnregisterDeviceNotification", reinterpret_cast<void*>(&UnregisterDeviceNotification)},
        };
        for (const Export& e : kExports)
            if (strcmp(e.name, name) == 0) return reinterpret_cast<FARPROC>(e.function);
    }
    // Tells a known module that lacks the name from a handle that is no module at all.
    Fail(module == kKernel32 || module == kUser32 || module == kSelf ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    // Nothing is counted or unloaded; a known module stays usable after any number of calls.
    if (module != kKernel32 && module != kUser32 && module != kSelf) {
        Fail(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
    if (!name) return kSelf;
    char narrow[64];
    size_t n = wcstombs(narrow, name, sizeof(narrow));
    // wcstombs returns the buffer's size if it had no room for the terminator, so the text is used
    // as a string only when n is smaller.
    if (n != static_cast<size_t>(-1) && n < sizeof(narrow) && IsKernel32(narrow)) return kKernel32;
    if (n != static_cast<size_t>(-1) && n < sizeof(narrow) && IsLibrary(narrow, "user32")) return kUser32;
    Fail(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
    if (!name) return kSelf;
    if (IsKernel32(name)) return kKernel32;
    Fail(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// The library is linked into the program: an address of it is the program's.
BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
    if (!module) {
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) ? kSelf : GetModuleHandleW(name);
    return *module != nullptr;
}

void WINAPI FreeLibraryAndExitThread(HMODULE module, DWORD code) {
    FreeLibrary(module);
    // Does not return, whichever way the thread was started.
    ExitThread(code);
}

DWORD WINAPI GetModuleFileNameA(HMODULE, LPSTR buffer, DWORD size) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n < 0 || size == 0) {
        FailErrno();
        return 0;
    }
    // readlink writes no terminator, which is why it was offered one byte less than the buffer
    // has.
    path[n] = 0;
    // Too small a buffer gets what fits: with 20 characters and a size of 10, 9 are copied and
    // terminated, 9 is returned and the error is set.
    DWORD length = static_cast<DWORD>(n) < size ? static_cast<DWORD>(n) : size - 1;
    memcpy(buffer, path, length);
    buffer[length] = 0;
    if (static_cast<DWORD>(n) >= size) Fail(ERROR_INSUFFICIENT_BUFFER);
    return length;
}

// ---- SetupAPI: a machine with no devices ----

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID*, PCSTR, HWND, DWORD) { return new int(0); }

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                        PSP_DEVICE_INTERFACE_DATA) {
    // The end of the list at whatever index is asked for, so an enumeration loop ends before its
    // first round.
    Fail(set ? ERROR_NO_MORE_ITEMS : ERROR_INVALID_HANDLE);
    return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, PDWORD, PSP_DEVINFO_DATA) {
    Fail(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO set, DWORD, PSP_DEVINFO_DATA) {
    Fail(set ? ERROR_NO_MORE_ITEMS : ERROR_INVALID_HANDLE);
    return FALSE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD) {
    Fail(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (!set || set == INVALID_HANDLE_VALUE) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Frees the token that SetupDiGetClassDevsA allocated, so a set can be destroyed once.
    delete static_cast<int*>(set);
    return TRUE;
}

BOOL WINAPI SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, DWORD,
                                      PDWORD, DWORD) {
    Fail(set ? ERROR_NOT_FOUND : ERROR_INVALID_HANDLE);
    return FALSE;
}

// ---- Directory searches, links, copies, pipes, processes ----

static BOOL NextFound(Search* s, LPWIN32_FIND_DATAA found) {
    if (s->next >= s->entries.size()) {
        Fail(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // Fields other than the name and the attributes, such as size and times, are left at zero.
    memset(found, 0, sizeof(*found));
    const auto& entry = s->entries[s->next++];
    snprintf(found->cFileName, sizeof(found->cFileName), "%s", entry.first.c_str());
    found->dwFileAttributes = entry.second;
    return TRUE;
}

// A folder's names that match the last part (with * and ?), as the system
// lists them; "." and ".." among them.
HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA found) {
    std::string path;
    if (!HostPath(pattern, &path)) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string part = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Search* s = new Search;
    while (dirent* entry = readdir(d)) {
        // With no flags a star matches a leading dot as well, which is how "." and ".." get in.
        // The match heeds case, as the host's file names do.
        if (fnmatch(part.c_str(), entry->d_name, 0) != 0) continue;
        s->entries.emplace_back(entry->d_name, GetFileAttributesA((dir + entry->d_name).c_str()));
    }
    closedir(d);
    // Fills in the first entry, or finds that nothing matched. NextFound's own error is then
    // replaced by the one a first search reports.
    if (!NextFound(s, found)) {
        s->Release();
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return NewHandle(s);
}

BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA found) {
    Ref<Search> s = From<Search>(h);
    return s ? NextFound(s.Get(), found) : FALSE;
}

BOOL WINAPI FindClose(HANDLE h) {
    // Accepts search handles alone, the counterpart of CloseHandle, which refuses them.
    if (!From<Search>(h)) return FALSE;
    Object* o = Take(h);
    if (o) o->Release();
    return TRUE;
}

BOOLEAN WINAPI CreateSymbolicLinkA(LPCSTR link, LPCSTR target, DWORD) {
    std::string a, b;
    if (!HostPath(link, &a) || !HostPath(target, &b)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The host takes the target first and the new name second, the reverse of Windows' order. The
    // target is stored as a host path.
    if (symlink(b.c_str(), a.c_str()) != 0) return static_cast<BOOLEAN>(FailErrno());
    return TRUE;
}

BOOL WINAPI CreateHardLinkA(LPCSTR link, LPCSTR existing, LPSECURITY_ATTRIBUTES) {
    std::string a, b;
    if (!HostPath(link, &a) || !HostPath(existing, &b)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::link(b.c_str(), a.c_str()) != 0) return FailErrno();
    return TRUE;
}

BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
    std::string a, b;
    if (!HostPath(from, &a) || !HostPath(to, &b)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    int in = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return FailErrno();
    // With failIfExists an existing target makes the open fail; otherwise it is emptied first.
    int out = open(b.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC), 0644);
    if (out < 0) {
        close(in);
        return FailErrno();
    }
    char buffer[4096];
    ssize_t n;
    BOOL ok = TRUE;
    while ((n = ::read(in, buffer, sizeof(buffer))) > 0) {
        if (::write(out, buffer, static_cast<size_t>(n)) != n) ok = FALSE;
    }
    if (n < 0) ok = FALSE;
    close(in);
    close(out);
    return ok ? TRUE : FailErrno();
}

// Named pipes are the system's namespace: not modelled.
HANDLE WINAPI CreateNamedPipeA(LPCSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES) {
    Fail(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI PeekNamedPipe(HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD, LPDWORD) {
    Fail(ERROR_INVALID_HANDLE);
    return FALSE;
}

BOOL WINAPI CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES, DWORD) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return FailErrno();
    File* r = new File;
    r->fd = ends[0];
    File* w = new File;
    w->fd = ends[1];
    *readEnd = NewHandle(r);
    *writeEnd = NewHandle(w);
    return TRUE;
}

// Windows programs do not run here.
BOOL WINAPI CreateProcessA(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCSTR,
                           STARTUPINFOA*, LPPROCESS_INFORMATION) {
    Fail(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WINAPI TerminateProcess(HANDLE process, UINT code) {
    if (process != kCurrentProcess) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Leaves at once, without exit handlers or flushing of streams; ExitProcess below uses exit,
    // which does both.
    _exit(static_cast<int>(code));
}

void WINAPI ExitProcess(UINT code) { exit(static_cast<int>(code)); }

DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR, LPDWORD) {
    Fail(1813);  // ERROR_RESOURCE_TYPE_NOT_FOUND
    return 0;
}

BOOL WINAPI GetFileVersionInfoA(LPCSTR, DWORD, DWORD, LPVOID) {
    Fail(1813);
    return FALSE;
}

BOOL WINAPI VerQueryValueA(LPCVOID, LPCSTR, LPVOID*, UINT*) { return FALSE; }

// The C runtime's fopen, as Windows' works: names with either separator,
// and text mode (no "b"), where a line end is written as CR LF and read
// back as LF. The programs link with --wrap=fopen.
FILE* __real_fopen(const char* name, const char* mode);

static ssize_t TextWrite(void* cookie, const char* data, size_t size) {
    FILE* file = static_cast<FILE*>(cookie);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && fputc('\r', file) == EOF) return -1;
        if (fputc(data[i], file) == EOF) return -1;
    }
    // Reports the bytes taken in and not those written out: "a\nb" puts four bytes in the file but
    // returns 3. The stream compares this with what it handed over.
    return static_cast<ssize_t>(size);
}

static ssize_t TextRead(void* cookie, char* data, size_t size) {
    FILE* file = static_cast<FILE*>(cookie);
    size_t n = 0;
    while (n < size) {
        int c = fgetc(file);
        if (c == EOF) break;
        if (c == '\r') {
            int next = fgetc(file);
            // A CR is dropped only before an LF. The following byte is fetched from the inner
            // stream, so a pair that straddles two reads is still joined; any other byte is put
            // back.
            if (next == '\n') c = '\n';
            else if (next != EOF) ungetc(next, file);
        }
        data[n++] = static_cast<char>(c);
    }
    // Zero, when nothing was left to read, tells the outer stream that the file has ended.
    return static_cast<ssize_t>(n);
}

static int TextClose(void* cookie) { return fclose(static_cast<FILE*>(cookie)); }

FILE* __wrap_fopen(const char* name, const char* mode) {
    std::string path;
    // A name with no host path, such as a device's, goes to the host's fopen unchanged.
    if (!name || !mode || !HostPath(name, &path)) return __real_fopen(name, mode);
    // Binary streams need no translation, and those opened for both reading and writing are passed
    // on untranslated too.
    if (strchr(mode, 'b') || strchr(mode, '+')) return __real_fopen(path.c_str(), mode);
    std::string binary = std::string(mode) + "b";
    // The inner stream carries the raw bytes; the stream returned to the caller sits on top and
    // translates through the functions below.
    FILE* file = __real_fopen(path.c_str(), binary.c_str());
    if (!file) return nullptr;
    cookie_io_functions_t text = {};
    if (mode[0] == 'r') text.read = TextRead;
    else text.write = TextWrite;
    text.close = TextClose;
    FILE* translated = fopencookie(file, mode, text);
    // On success, closing the outer stream closes the inner one through TextClose. If the outer
    // one could not be made, that has to happen here.
    if (!translated) fclose(file);
    return translated;
}

// ---- The thread snapshot: the process's threads ----

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if (!(flags & TH32CS_SNAPTHREAD)) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    Snapshot* s = new Snapshot;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const DWORD id = static_cast<DWORD>(strtoul(entry->d_name, nullptr, 10));
            // The host may still list a thread whose end has been signalled. Leaving it out lets a
            // caller that has waited on a thread rely on not finding it here.
            if (id >= kThreadIds || !g_ended[id].load(std::memory_order_relaxed)) s->threads.push_back(id);
        }
        closedir(dir);
    }
    return NewHandle(s);
}

static BOOL NextThread(HANDLE h, LPTHREADENTRY32 entry) {
    Ref<Snapshot> s = From<Snapshot>(h);
    if (!s) return FALSE;
    if (s->next >= s->threads.size()) {
        Fail(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // Clears each field except the first, dwSize, which belongs to the caller.
    memset(reinterpret_cast<char*>(entry) + sizeof(DWORD), 0, sizeof(*entry) - sizeof(DWORD));
    entry->th32ThreadID = s->threads[s->next++];
    entry->th32OwnerProcessID = GetCurrentProcessId();
    return TRUE;
}

BOOL WINAPI Thread32First(HANDLE h, LPTHREADENTRY32 entry) {
    // Goes back to the start so that a snapshot can be read again. A bad handle is left for
    // NextThread to report.
    if (Ref<Snapshot> s = From<Snapshot>(h)) s->next = 0;
    return NextThread(h, entry);
}

BOOL WINAPI Thread32Next(HANDLE h, LPTHREADENTRY32 entry) { return NextThread(h, entry); }

// ---- COM: apartments, no class registered ----

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD flags) {
    Apartment& a = t_apartment;
    if (a.count > 0) {
        // Compares the one bit that separates the two kinds of apartment; other flags may differ.
        // A refused call is not counted, so it must not be matched by a CoUninitialize.
        if ((a.mode & COINIT_APARTMENTTHREADED) != (flags & COINIT_APARTMENTTHREADED)) return RPC_E_CHANGED_MODE;
        ++a.count;
        // Already initialised, but still a success that needs a CoUninitialize of its own.
        return S_FALSE;
    }
    a.count = 1;
    a.mode = flags;
    return S_OK;
}

void WINAPI CoUninitialize(void) {
    // When the count reaches zero, the thread may choose the other mode next time. Calls beyond
    // that are ignored.
    if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT WINAPI CoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return REGDB_E_CLASSNOTREG;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) { return malloc(size ? size : 1); }
void WINAPI CoTaskMemFree(LPVOID memory) { free(memory); }

HRESULT WINAPI PropVariantClear(PROPVARIANT* value) {
    if (!value) return S_OK;
    if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
    if (value->vt == VT_CLSID) CoTaskMemFree(value->puuid);
    // Leaves the variant as VT_EMPTY, so clearing it a second time frees nothing twice.
    memset(value, 0, sizeof(*value));
    return S_OK;
}

// ---- Text ----

IMAGE_DOS_HEADER __ImageBase = {0x5A4D, {}, 0};

// UTF-8 only, as the library uses it: invalid bytes are U+FFFD, or a
// failure with MB_ERR_INVALID_CHARS.
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out, int size) {
    if (codePage != CP_UTF8 || !text || length == 0 || size < 0 || (size > 0 && !out)) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // A negative length means a terminated text. The terminator is then converted and counted as
    // well, so the result includes it.
    const size_t n = length < 0 ? strlen(text) + 1 : static_cast<size_t>(length);
    std::vector<WCHAR> result;
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        // How many bytes must follow the lead byte, or -1 for a byte that cannot begin a
        // character. For E2 82 AC this is 2; the lead gives 0x2, the next byte makes it 0x82 and
        // the last 0x20AC.
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        uint32_t point = more == 0 ? c : more == 1 ? (c & 0x1F) : more == 2 ? (c & 0x0F) : (c & 0x07);
        bool valid = more >= 0 && i + static_cast<size_t>(more) < n;
        for (int k = 1; valid && k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) valid = false;
            else point = (point << 6) | (p[i + k] & 0x3F);
        }
        // The least code point that needs each length. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong. The test of valid comes first and keeps an index of -1 away from
        // this table.
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (valid && (point < kLeast[more] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) valid = false;
        if (!valid) {
            if (flags & MB_ERR_INVALID_CHARS) {
                Fail(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            result.push_back(0xFFFD);
            // Moves on by a single byte, so a valid character that starts inside a broken sequence
            // is still found.
            ++i;
            continue;
        }
        // One WCHAR holds a whole code point, with no surrogate pairs, so the count returned is
        // that of characters.
        result.push_back(static_cast<WCHAR>(point));
        i += static_cast<size_t>(more) + 1;
    }
    // A size of zero asks how much room is needed. Nothing is written, and the count can be used
    // to allocate the buffer for a second call.
    if (size == 0) return static_cast<int>(result.size());
    if (result.size() > static_cast<size_t>(size)) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    wmemcpy(out, result.data(), result.size());
    return static_cast<int>(result.size());
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out, int size, LPCSTR,
                               LPBOOL) {
    if (codePage != CP_UTF8 || !text || length == 0 || size < 0 || (size > 0 && !out)) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = length < 0 ? wcslen(text) + 1 : static_cast<size_t>(length);
    std::string result;
    for (size_t i = 0; i < n; ++i) {
        uint32_t point = static_cast<uint32_t>(text[i]);
        // Surrogate values and numbers past Unicode's end have no UTF-8 form. They fail or become
        // U+FFFD, depending on the flag.
        if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            if (flags & WC_ERR_INVALID_CHARS) {
                Fail(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            point = 0xFFFD;
        }
        if (point < 0x80) {
            result += static_cast<char>(point);
        } else if (point < 0x800) {
            result += static_cast<char>(0xC0 | (point >> 6));
            result += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            // The reverse of the decoding above: 0x20AC gives E2 from its top four bits, then 82
            // and AC from six bits each.
            result += static_cast<char>(0xE0 | (point >> 12));
            result += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (point >> 18));
            result += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    if (size == 0) return static_cast<int>(result.size());
    // Either the whole text fits or nothing is written; there is no partial result.
    if (result.size() > static_cast<size_t>(size)) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, result.data(), result.size());
    return static_cast<int>(result.size());
}

// ---- The C runtime's Microsoft names ----

int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
int _wcsicmp(const wchar_t* a, const wchar_t* b) { return wcscasecmp(a, b); }
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n) { return wcsncasecmp(a, b, n); }

// Microsoft's: no terminator when the text fills the buffer, and -1 when
// it does not fit.
int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
    // Room for count characters and a terminator, so that a text of exactly count is still
    // formatted in full and can be told from a longer one.
    std::vector<wchar_t> whole(count + 1);
    va_list args;
    va_start(args, format);
    int n = vswprintf(whole.data(), whole.size(), format, args);
    va_end(args);
    // vswprintf reports a text that does not fit with a negative number, while vsnprintf in the
    // next function returns the length it would have had. Testing for both covers the two.
    if (n < 0 || static_cast<size_t>(n) > count) {
        wmemcpy(buffer, whole.data(), count);
        return -1;
    }
    wmemcpy(buffer, whole.data(), static_cast<size_t>(n) < count ? n + 1 : n);
    return n;
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
    std::vector<char> whole(count + 1);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(whole.data(), whole.size(), format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) > count) {
        memcpy(buffer, whole.data(), count);
        return -1;
    }
    // With a count of 4, "abc" is copied with its terminator, "abcd" fills the buffer without one
    // and returns 4, and "abcde" took the branch above: four characters and -1.
    memcpy(buffer, whole.data(), static_cast<size_t>(n) < count ? n + 1 : n);
    return n;
}

// Microsoft's order of arguments, with the result first, is the reverse of localtime_r's. Zero
// means success.
int localtime_s(struct tm* out, const time_t* when) { return localtime_r(when, out) ? 0 : EINVAL; }

}  // extern "C"
