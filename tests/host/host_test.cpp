// The host object against a scripted stack put in place through the factory
// override: selection and deletion order, command translation, forwarding of
// device events and the threading promises around them.
#include "host/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/stack_factory.h"
#include "qmhost/qmhost.h"

namespace {

using namespace std::chrono_literals;

// What the factory does with the next stack it is asked for.
enum class Next { kStarts, kStartFails, kNoMemory };

// Each value stands for one sink call, made in Deliver. Arrival and removal share OnDeviceChanged
// and differ only in the flag passed, true or false.
enum class Event { kMuteOn, kMuteOff, kAnswer, kHangUp, kDeviceArrived, kDeviceRemoved, kHold, kResume, kRedial };

class FakeStack;

// The scripted world behind the factory: a log of what the factory and the
// stacks saw, the live stacks, and the script for the next one.
struct World {
    // Not recursive. The log grows from the test thread and also from a stack's reader thread,
    // when a callback's command reaches a slot. Code that already holds this lock must append to
    // the log itself, because Note would lock a second time.
    std::mutex lock;
    std::string log;
    std::vector<FakeStack*> live;
    // Counts the stacks made, not the requests: a refusal uses up no number, so a Jabra stack, a
    // refusal and another Jabra stack are J1 and J2.
    int created = 0;
    // Stays in force until changed, so a test sets it before the SelectStack it is meant for.
    Next next = Next::kStarts;
    // Copied into a stack when the factory makes it; a later change does not reach a stack that
    // already exists.
    int initialMuteState = QM::MuteStateUnknown;
    // Called by a stack's destructor before it stops its reader.
    void (*onDestroyBegin)(FakeStack*) = nullptr;

    // Entries are joined by single spaces, as in "+J1 J1.Start", and the expected logs in the
    // tests are written in that form.
    void Note(const std::string& entry) {
        std::lock_guard<std::mutex> guard(lock);
        if (!log.empty()) log += ' ';
        log += entry;
    }
    // Taking the log also empties it, so the next comparison sees only what happened since this
    // one.
    std::string TakeLog() {
        std::lock_guard<std::mutex> guard(lock);
        std::string taken;
        taken.swap(log);
        return taken;
    }
};

// The factory receives nothing but an identifier, so it finds the script here. The stacks use it
// down to their destructors, so it must stay set until the host has deleted its last stack.
World* g_world = nullptr;

// A stack that records its slot calls, answers GetMuteState and HasDevice
// from its script, and fires sink calls on its own reader thread with no
// lock held, as the real stacks do.
std::string Narrow(const wchar_t* text) {
    // Cuts each wide character to one char, which keeps ASCII text as it is. The text must not be
    // null; SetAudioDevice handles that case before calling.
    std::string out;
    for (; *text; ++text) out += static_cast<char>(*text);
    return out;
}

// m_queueLock covers the queue, the repeat and stop flags and the count of finished events. The
// one condition variable works in both directions: it wakes the reader for new work and wakes Fire
// when an event is done, which is why notify_all is used throughout. The values a test changes on
// a running stack are atomics, so reading them takes no lock.
class FakeStack : public QM::IHostHidStack {
public:
    FakeStack(char kind, int number) : m_name(kind + std::to_string(number)) {}

    // The order matters. The deletion is logged and the hook runs while the reader is still going,
    // so a callback under way can see that deletion has begun. Only then is the stop flag set and
    // the reader joined. The join waits for a running callback to return, so no sink call follows
    // the destructor. m_queueLock must be free by then, since the reader takes it again after each
    // delivery.
    ~FakeStack() override {
        g_world->Note("~" + m_name);
        if (g_world->onDestroyBegin) g_world->onDestroyBegin(this);
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            m_stop = true;
        }
        m_wake.notify_all();
        // A stack whose Start failed has no thread to join.
        if (m_reader.joinable()) m_reader.join();
        // Taken only after the join: a callback still running may log a command through Note,
        // which needs this lock, and holding it earlier would block both threads for good.
        std::lock_guard<std::mutex> guard(g_world->lock);
        for (size_t i = 0; i < g_world->live.size(); ++i) {
            if (g_world->live[i] == this) g_world->live.erase(g_world->live.begin() + i);
        }
    }

    bool IsReady() override {
        Record("IsReady");
        return true;
    }
    bool Start(QM::IHostStackSink* sink) override {
        // Logged before the failure is decided, so a failed start leaves the same "R1.Start" entry
        // as a good one.
        Record("Start");
        // Set before the thread exists, so the reader can use the pointer without a lock.
        m_sink = sink;
        if (m_startFails) return false;
        m_reader = std::thread([this] { ReaderLoop(); });
        return true;
    }
    // The commanded state is kept, so a later Query for the mute gets its answer from the last
    // command.
    void MuteOn() override {
        Record("MuteOn");
        m_muteState = QM::MuteStateOn;
    }
    void MuteOff() override {
        Record("MuteOff");
        m_muteState = QM::MuteStateOff;
    }
    void SetCallIdle() override { Record("SetCallIdle"); }
    void SetCallActive() override { Record("SetCallActive"); }
    void SetCallRinging() override { Record("SetCallRinging"); }
    void SetCallHeld() override { Record("SetCallHeld"); }
    // The getters write nothing to the log, unlike IsReady and the command slots. Tests rely on
    // this when they expect an empty log after a Query.
    unsigned CallActions() override { return m_actions; }
    void SetCallActions(unsigned actions) { m_actions = actions; }
    int GetMuteState() override {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        return m_muteState;
    }
    bool HasDevice() override { return m_hasDevice; }
    void SetAudioDevice(const wchar_t* idOrName) override {
        // A null pointer is logged as "null", which lets a test tell a cleared setting from a
        // text.
        Record((std::string("SetAudioDevice(") + (idOrName ? Narrow(idOrName) : "null") + ")").c_str());
    }
    bool HoldsChosenDevice() override { return m_holdsChosen; }
    void SetHoldsChosen(bool holds) { m_holdsChosen = holds; }
    void SetHasDevice(bool has) { m_hasDevice = has; }

    // Fires one sink call on the reader thread and returns once it is done.
    void Fire(Event event) {
        // The target is computed under the lock, after the push: with 3 events finished and an
        // empty queue it becomes 4. The wait releases the lock so the reader can take the event.
        // Needs a stack whose Start succeeded, and must not be called from a callback, because the
        // reader would then wait for itself.
        std::unique_lock<std::mutex> guard(m_queueLock);
        m_queue.push_back(event);
        m_wake.notify_all();
        unsigned long long target = m_fired + m_queue.size();
        m_wake.wait(guard, [&] { return m_fired >= target || m_stop; });
    }
    // Fires `event` again and again until the stack is deleted.
    void FireUntilDeleted(Event event) {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // Nothing clears the repeat again; only the stop flag set by the destructor ends it.
        m_repeat = event;
        m_repeating = true;
        m_wake.notify_all();
    }

    void SetStartFails(bool fails) { m_startFails = fails; }
    void SetMuteState(int state) { m_muteState = state; }
    const std::string& Name() const { return m_name; }
    std::thread::id ReaderId() const { return m_reader.get_id(); }
    unsigned long long Fired() {
        std::lock_guard<std::mutex> guard(m_queueLock);
        return m_fired;
    }

private:
    void Record(const char* slot) {
        // Lock order: the stack's state lock first, then the world's lock inside Note. FakeFactory
        // holds the world's lock while it sets up a stack, so it must call no method that records.
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        g_world->Note(m_name + "." + slot);
    }

    void Deliver(Event event) {
        switch (event) {
        case Event::kMuteOn: m_sink->OnMuteOn(); break;
        case Event::kMuteOff: m_sink->OnMuteOff(); break;
        case Event::kAnswer: m_sink->OnAnswer(); break;
        case Event::kHangUp: m_sink->OnHangUp(); break;
        case Event::kDeviceArrived: m_sink->OnDeviceChanged(true); break;
        case Event::kDeviceRemoved: m_sink->OnDeviceChanged(false); break;
        case Event::kHold: m_sink->OnHold(); break;
        case Event::kResume: m_sink->OnResume(); break;
        case Event::kRedial: m_sink->OnRedial(); break;
        }
    }

    // Holds m_queueLock except while delivering. Queued events go before the repeated one, and the
    // stop flag is looked at before either, so events still queued when the stack is deleted are
    // dropped.
    void ReaderLoop() {
        std::unique_lock<std::mutex> guard(m_queueLock);
        for (;;) {
            // When the 1 ms runs out with nothing to do, neither branch below applies and the loop
            // simply waits again.
            m_wake.wait_for(guard, 1ms, [&] { return m_stop || !m_queue.empty() || m_repeating; });
            if (m_stop) return;
            Event event;
            if (!m_queue.empty()) {
                event = m_queue.front();
                m_queue.pop_front();
            } else if (m_repeating) {
                event = m_repeat;
            } else {
                continue;
            }
            // The sink call must run unlocked. With the lock held, the destructor could not set
            // the stop flag, nor a test queue anything, until the callback returned.
            guard.unlock();
            Deliver(event);
            guard.lock();
            // Counted after the delivery, so when Fire returns the callback has already finished
            // and its record can be read at once.
            ++m_fired;
            m_wake.notify_all();
        }
    }

    std::string m_name;
    bool m_startFails = false;
    QM::IHostStackSink* m_sink = nullptr;
    std::recursive_mutex m_stateLock;
    int m_muteState = QM::MuteStateUnknown;
    std::atomic<bool> m_hasDevice{false};
    std::atomic<bool> m_holdsChosen{false};
    std::atomic<unsigned> m_actions{0};

    std::mutex m_queueLock;
    std::condition_variable m_wake;
    std::deque<Event> m_queue;
    bool m_stop = false;
    bool m_repeating = false;
    Event m_repeat = Event::kMuteOn;
    unsigned long long m_fired = 0;
    std::thread m_reader;
};

// The real factory's matching, with the scripted world behind it.
QM::IHostHidStack* FakeFactory(const char* stackId) {
    char kind = 0;
    // strcmp matches the whole identifier, case included, so a lower-case, shortened or padded one
    // leaves kind at 0.
    if (strcmp(stackId, kStackIdLogitech) == 0) kind = 'L';
    else if (strcmp(stackId, kStackIdRevolabs) == 0) kind = 'R';
    else if (strcmp(stackId, kStackIdJabra) == 0) kind = 'J';
    if (!kind) {
        g_world->Note("?");
        return nullptr;
    }
    if (g_world->next == Next::kNoMemory) {
        // The one-character string is needed: adding a char to a literal would move the pointer
        // instead of joining text.
        g_world->Note(std::string(1, kind) + ":nomem");
        return nullptr;
    }
    // Locked only from here on, because the Note calls above take the same lock themselves.
    std::lock_guard<std::mutex> guard(g_world->lock);
    FakeStack* stack = new (std::nothrow) FakeStack(kind, ++g_world->created);
    if (!stack) return nullptr;
    stack->SetStartFails(g_world->next == Next::kStartFails);
    stack->SetMuteState(g_world->initialMuteState);
    // Appended by hand with Note's spacing, since this function already holds the lock Note would
    // take.
    if (!g_world->log.empty()) g_world->log += ' ';
    g_world->log += "+" + stack->Name();
    // The old stack must be gone before a new one is made.
    if (!g_world->live.empty()) g_world->log += "!overlap";
    // Added after the overlap check, which therefore sees only earlier stacks. A predecessor still
    // alive turns the entry into "+L2!overlap", and the comparison of logs fails.
    g_world->live.push_back(stack);
    return stack;
}

struct Call {
    std::string what;  // "action A B" or "status ITEM BYTE"
    std::thread::id thread;
};

// Callbacks arrive on a stack's reader thread while the test thread reads the records, so the list
// has its own lock and Calls hands out a copy.
class RecordingCallback : public IQMHostCallback {
public:
    void OnCallAction(int action, int reserved) override {
        Add("action " + std::to_string(action) + " " + std::to_string(reserved));
    }
    void OnStatusChanged(int item, const unsigned char* value) override {
        // The byte is printed as a number: item 0 with value 1 becomes "status 0 1".
        Add("status " + std::to_string(item) + " " + (value ? std::to_string(*value) : std::string("null")));
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls.size();
    }
    // Runs inside each callback, on the calling thread, after it is recorded.
    std::function<void()> reaction;

private:
    void Add(const std::string& what) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_calls.push_back({what, std::this_thread::get_id()});
        }
        // Called after the lock is released, so a reaction may block or read the records itself.
        // The function object is read without a lock; a test must set or clear it only while no
        // callback can be running.
        if (reaction) reaction();
    }

    std::mutex m_lock;
    std::vector<Call> m_calls;
};

// A generous bound that only turns a hang into a failure.
template <typename Predicate>
bool WaitUntil(Predicate done) {
    // The condition is tested before the clock, so one that already holds returns true without a
    // sleep.
    for (auto end = std::chrono::steady_clock::now() + 10s; !done();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A host must go back through DestroyQMHost, not through delete; unique_ptr does not call this for
// a null pointer.
struct HostDeleter {
    void operator()(IQMHost* host) const { DestroyQMHost(host); }
};
typedef std::unique_ptr<IQMHost, HostDeleter> HostPtr;

// Each test gets a fresh world, callback and host, with FakeFactory in place of the real factory.
// Stack numbers therefore start again at 1 in every test.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_world = &m_world;
        m_previous = QM::SetStackFactoryForTesting(FakeFactory);
        m_host.reset(CreateQMHost(&m_callback));
        ASSERT_NE(m_host, nullptr);
    }
    void TearDown() override {
        // The host goes first, because deleting it runs the stack's destructor, which still logs
        // through g_world. Only then can the leak check mean anything, the previous factory be put
        // back and the pointer be cleared.
        m_host.reset();
        EXPECT_TRUE(m_world.live.empty()) << "a stack outlived its host";
        QM::SetStackFactoryForTesting(m_previous);
        g_world = nullptr;
    }

    // The host owns the stack: the pointer holds only until the next switch or the host's end.
    // Null when no stack is in place.
    FakeStack* Current() {
        std::lock_guard<std::mutex> guard(m_world.lock);
        return m_world.live.empty() ? nullptr : m_world.live.back();
    }
    size_t LiveCount() {
        std::lock_guard<std::mutex> guard(m_world.lock);
        return m_world.live.size();
    }
    // Throws away the creation entries, so the test that follows starts from an empty log, with J1
    // in place if it is the first selection. A failed ASSERT here leaves this helper only, not the
    // calling test.
    void SelectJabra() {
        ASSERT_TRUE(m_host->SelectStack(kStackIdJabra));
        m_world.TakeLog();
    }

    World m_world;
    RecordingCallback m_callback;
    // Declared after the world and the callback, so it would also be destroyed before them.
    HostPtr m_host;
    QM::StackFactory m_previous = nullptr;
};

// --- Lifecycle: sequences of selections -------------------------------------

const char kUnknownId[] = "00000000000000000000000000000000";
// Has to differ from kStackIdJabra in case alone to be of use: the expected outcome is "?" and no
// stack.
const char kJabraLowerCase[] = "27e348e34651450bacf17103e68154c6";

// One call of SelectStack and what must hold after it. The result is true only where a new stack
// was made and started; a repeated identifier gives false even though its stack stays in place.
struct Select {
    const char* id;     // null: a null identifier
    Next next;          // the factory's script for this call
    bool result;        // SelectStack's result
    const char* log;    // what the factory and the stacks saw during the call
    const char* stack;  // the stack in place afterwards, or null
};

struct LifecycleCase {
    const char* name;
    std::vector<Select> steps;
};

const Next S = Next::kStarts;
const Next F = Next::kStartFails;
const Next M = Next::kNoMemory;

// The steps of a case share one host, so each builds on the last. In
// UnknownIdDeletesTheStackAndIsStored the second step logs "~J1 ?", deletion and then refusal. The
// third logs nothing, because the host remembers the identifier and does not ask again. The fourth
// differs from it and makes J2. For the same reason an empty identifier does nothing on a new host
// but deletes a stack chosen earlier. A failed start is retried only after another identifier has
// been selected in between.
const LifecycleCase kLifecycleCases[] = {
    {"EmptyIdEqualsTheNewHostsEmptyId", {{"", S, false, "", nullptr}}},
    {"NullIdChangesNothing", {{nullptr, S, false, "", nullptr},
                              {kStackIdJabra, S, true, "+J1 J1.Start", "J1"},
                              {nullptr, S, false, "", "J1"},
                              {kStackIdJabra, S, false, "", "J1"}}},
    {"EachIdCreatesItsStack", {{kStackIdLogitech, S, true, "+L1 L1.Start", "L1"},
                               {kStackIdRevolabs, S, true, "~L1 +R2 R2.Start", "R2"},
                               {kStackIdJabra, S, true, "~R2 +J3 J3.Start", "J3"}}},
    {"SameIdTwiceNeitherDeletesNorRestarts", {{kStackIdJabra, S, true, "+J1 J1.Start", "J1"},
                                              {kStackIdJabra, S, false, "", "J1"}}},
    {"SwitchDeletesTheOldStackBeforeCreatingTheNew", {{kStackIdJabra, S, true, "+J1 J1.Start", "J1"},
                                                      {kStackIdLogitech, S, true, "~J1 +L2 L2.Start", "L2"}}},
    {"UnknownIdDeletesTheStackAndIsStored", {{kStackIdJabra, S, true, "+J1 J1.Start", "J1"},
                                             {kUnknownId, S, false, "~J1 ?", nullptr},
                                             {kUnknownId, S, false, "", nullptr},
                                             {kStackIdJabra, S, true, "+J2 J2.Start", "J2"}}},
    {"LowerCaseJabraIdNamesNoStack", {{kJabraLowerCase, S, false, "?", nullptr}}},
    {"EmptyIdAfterAStackDeletesIt", {{kStackIdJabra, S, true, "+J1 J1.Start", "J1"},
                                     {"", S, false, "~J1 ?", nullptr},
                                     {"", S, false, "", nullptr}}},
    {"FailedStartKeepsTheStackAndIsNotRetried", {{kStackIdRevolabs, F, false, "+R1 R1.Start", "R1"},
                                                 {kStackIdRevolabs, S, false, "", "R1"},
                                                 {kStackIdJabra, S, true, "~R1 +J2 J2.Start", "J2"},
                                                 {kStackIdRevolabs, S, true, "~J2 +R3 R3.Start", "R3"}}},
    {"NoMemoryForTheStackLeavesNoStack", {{kStackIdJabra, S, true, "+J1 J1.Start", "J1"},
                                          {kStackIdLogitech, M, false, "~J1 L:nomem", nullptr},
                                          {kStackIdLogitech, S, false, "", nullptr},
                                          {kStackIdJabra, S, true, "+J2 J2.Start", "J2"},
                                          {kStackIdLogitech, S, true, "~J2 +L3 L3.Start", "L3"}}},
};

// gtest names the failing case instead of dumping its bytes.
void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }

class LifecycleTest : public HostTest, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(LifecycleTest, Steps) {
    const unsigned char muted = 1;
    int index = 0;
    for (const Select& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++) + ": " + (step.id ? step.id : "null"));
        // The script is set before the call, since the factory reads it during SelectStack.
        m_world.next = step.next;
        EXPECT_EQ(m_host->SelectStack(step.id), step.result);
        EXPECT_EQ(m_world.TakeLog(), step.log);

        // Whatever is in place, and nothing else, takes the client's commands.
        FakeStack* current = Current();
        EXPECT_EQ(LiveCount(), step.stack ? 1u : 0u);
        ASSERT_EQ(current ? current->Name() : std::string("none"), step.stack ? step.stack : "none");
        // True even for a stack whose Start failed: the host keeps it, and the scripted stack
        // answers true.
        EXPECT_EQ(m_host->IsReady(), step.stack != nullptr);
        m_host->Control(HostItemMute, &muted);
        std::string name = step.stack ? step.stack : "";
        // The number in the name matters: "J2.MuteOn" shows that the new stack took the command
        // and not a deleted J1. With no stack in place both calls leave no trace.
        EXPECT_EQ(m_world.TakeLog(), step.stack ? name + ".IsReady " + name + ".MuteOn" : "");
    }
    EXPECT_TRUE(m_callback.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Host, LifecycleTest, ::testing::ValuesIn(kLifecycleCases),
                         [](const ::testing::TestParamInfo<LifecycleCase>& info) { return info.param.name; });

TEST_F(HostTest, NewHostAnswersNothingAndTouchesNoStack) {
    // 0xAA is neither of the two answers, 0 and 1, so a Query that fails and still writes would
    // show.
    unsigned char byte = 0xAA;
    EXPECT_FALSE(m_host->IsReady());
    EXPECT_FALSE(m_host->Query(HostItemMute, &byte));
    EXPECT_EQ(byte, 0xAA);
    const unsigned char one = 1;
    m_host->Control(HostItemMute, &one);
    m_host->Control(HostItemCallState, &one);
    m_host->Reserved(1, 2);
    EXPECT_EQ(m_world.TakeLog(), "");
}

TEST_F(HostTest, DestroyDeletesTheStackAndNeverCallsTheCallback) {
    SelectJabra();
    // TearDown resets the pointer once more, which does nothing when it is already empty.
    m_host.reset();
    EXPECT_EQ(m_world.TakeLog(), "~J1");
    EXPECT_EQ(LiveCount(), 0u);
    EXPECT_TRUE(m_callback.Calls().empty());
}

TEST(HostEntryPoints, NullCallbackYieldsNoHostAndNullHostIsIgnored) {
    EXPECT_EQ(CreateQMHost(nullptr), nullptr);
    DestroyQMHost(nullptr);
}

// The identifiers that must never reach a stack class, against the real
// factory: whatever the families do once they land, these name none of them.
class RealFactoryTest : public ::testing::TestWithParam<const char*> {};

// Runs without the HostTest fixture, so FakeFactory is not in place. The identifier is tried on
// the factory directly and then through a host, which must report the refusal and stay not ready.
TEST_P(RealFactoryTest, NamesNoStack) {
    EXPECT_EQ(QM::CreateStack(GetParam()), nullptr);
    // Declared before the host, so that it is destroyed after it.
    RecordingCallback callback;
    HostPtr host(CreateQMHost(&callback));
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(host->SelectStack(GetParam()));
    EXPECT_FALSE(host->IsReady());
}

// Near misses next to plain strangers: lower case, the last character missing, a space behind, a
// space in front, and a different last digit.
INSTANTIATE_TEST_SUITE_P(Host, RealFactoryTest,
                         ::testing::Values(kJabraLowerCase, "27E348E34651450BACF17103E68154C",
                                           "27E348E34651450BACF17103E68154C6 ", " 27E348E34651450BACF17103E68154C6",
                                           "27e348e34651450bacf17103e68154c5", kUnknownId, "x"));

// --- Control and Query translation ------------------------------------------

struct ControlCase {
    const char* name;
    int item;
    int byte;            // -1: a null value pointer
    const char* slot;    // the stack slot called, or null
};

// Any byte but 0 mutes, as 2 and 0xFF show, while a call state matching none of the four named
// ones reaches no slot. The device and call action items change what the host reports and do not
// concern the stack. HostItemAudioDevice has no row because its value is read as wide text, not as
// one byte.
const ControlCase kControlCases[] = {
    {"MuteByte1", HostItemMute, 1, "MuteOn"},
    {"MuteByte2", HostItemMute, 2, "MuteOn"},
    {"MuteByteFF", HostItemMute, 0xFF, "MuteOn"},
    {"MuteByte0", HostItemMute, 0, "MuteOff"},
    {"CallRinging", HostItemCallState, HostCallRinging, "SetCallRinging"},
    {"CallActive", HostItemCallState, HostCallActive, "SetCallActive"},
    {"CallIdle", HostItemCallState, HostCallIdle, "SetCallIdle"},
    {"CallHeld", HostItemCallState, HostCallHeld, "SetCallHeld"},
    {"CallByte4", HostItemCallState, 4, nullptr},
    {"CallByteFF", HostItemCallState, 0xFF, nullptr},
    {"DeviceReportsOn", HostItemDevice, 1, nullptr},
    {"DeviceReportsOff", HostItemDevice, 0, nullptr},
    {"CallActionsOn", HostItemCallActions, 1, nullptr},
    {"Item5", 5, 1, nullptr},
    {"ItemMinus1", -1, 0, nullptr},
    {"MuteNullValue", HostItemMute, -1, nullptr},
    {"CallNullValue", HostItemCallState, -1, nullptr},
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlTest : public HostTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlTest, CallsTheMatchingSlotOnce) {
    const ControlCase& c = GetParam();
    // For -1 the conversion gives 0xFF, but the pointer below is null then and the byte is not
    // used.
    const unsigned char byte = static_cast<unsigned char>(c.byte);
    const unsigned char* value = c.byte < 0 ? nullptr : &byte;

    m_host->Control(c.item, value);  // no stack yet: reaches nothing
    EXPECT_EQ(m_world.TakeLog(), "");

    SelectJabra();
    m_host->Control(c.item, value);
    // Comparing the whole log also proves that the slot was called once and no other slot with it.
    EXPECT_EQ(m_world.TakeLog(), c.slot ? std::string("J1.") + c.slot : std::string());
}

INSTANTIATE_TEST_SUITE_P(Host, ControlTest, ::testing::ValuesIn(kControlCases),
                         [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

struct QueryCase {
    const char* name;
    int item;
    bool nullValue;
    int muteState;  // what the stack's GetMuteState returns
    bool result;
    unsigned char byte;  // afterwards; 0xAA is untouched
};

// A false result must leave the byte at 0xAA; a true one must overwrite it, with 0 as well as with
// 1. Mute states other than on and off, such as 3 or -1, count as unknown and are not answered.
const QueryCase kQueryCases[] = {
    {"MuteOn", HostItemMute, false, QM::MuteStateOn, true, 1},
    {"MuteOff", HostItemMute, false, QM::MuteStateOff, true, 0},
    {"MuteUnknown", HostItemMute, false, QM::MuteStateUnknown, false, 0xAA},
    {"MuteStateOutOfRange", HostItemMute, false, 3, false, 0xAA},
    {"MuteStateNegative", HostItemMute, false, -1, false, 0xAA},
    {"CallStateIsNotAnswered", HostItemCallState, false, QM::MuteStateOn, false, 0xAA},
    {"Item5", 5, false, QM::MuteStateOn, false, 0xAA},
    // The scripted stack offers nothing until told: 0.
    {"CallActionsNone", HostItemCallActions, false, QM::MuteStateOn, true, 0},
    {"CallActionsNullValue", HostItemCallActions, true, QM::MuteStateOn, false, 0xAA},
    // The scripted stack holds no chosen device: 0.
    {"AudioDeviceNotChosen", HostItemAudioDevice, false, QM::MuteStateOn, true, 0},
    {"AudioDeviceNullValue", HostItemAudioDevice, true, QM::MuteStateOn, false, 0xAA},
    {"NullValue", HostItemMute, true, QM::MuteStateOn, false, 0xAA},
    {"DeviceNullValue", HostItemDevice, true, QM::MuteStateOn, false, 0xAA},
    // The scripted stack has no device: 0, whatever the mute.
    {"DeviceAbsent", HostItemDevice, false, QM::MuteStateUnknown, true, 0},
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class QueryTest : public HostTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, AnswersFromTheStacksMuteState) {
    const QueryCase& c = GetParam();
    unsigned char byte = 0xAA;
    unsigned char* value = c.nullValue ? nullptr : &byte;

    EXPECT_FALSE(m_host->Query(c.item, value));  // no stack yet
    EXPECT_EQ(byte, 0xAA);

    // Must come before the selection, because the factory copies the state into the stack as it
    // makes it.
    m_world.initialMuteState = c.muteState;
    SelectJabra();
    EXPECT_EQ(m_host->Query(c.item, value), c.result);
    EXPECT_EQ(byte, c.byte);
}

INSTANTIATE_TEST_SUITE_P(Host, QueryTest, ::testing::ValuesIn(kQueryCases),
                         [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

TEST_F(HostTest, QueryOfTheDeviceFollowsTheStack) {
    SelectJabra();
    unsigned char byte = 0xAA;
    // Changed between two queries on the same stack: the host has to ask each time, and an answer
    // kept from the first would fail the second.
    Current()->SetHasDevice(true);
    EXPECT_TRUE(m_host->Query(HostItemDevice, &byte));
    EXPECT_EQ(byte, 1);
    Current()->SetHasDevice(false);
    EXPECT_TRUE(m_host->Query(HostItemDevice, &byte));
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(m_world.TakeLog(), "");
}

// The audio device is the host's setting: a copy, given to each new stack
// before its Start and to the running one at once; a null value or an empty
// string clears it; an overlong text changes nothing.
TEST_F(HostTest, AudioDeviceIsKeptAcrossStacks) {
    std::wstring text = L"Speakerphone (Jabra SPEAK 810)";
    m_host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(text.c_str()));
    text.assign(text.size(), L'?');  // the host's own copy stays
    ASSERT_TRUE(m_host->SelectStack(kStackIdJabra));
    EXPECT_EQ(m_world.TakeLog(), "+J1 J1.SetAudioDevice(Speakerphone (Jabra SPEAK 810)) J1.Start");
    ASSERT_TRUE(m_host->SelectStack(kStackIdLogitech));
    EXPECT_EQ(m_world.TakeLog(), "~J1 +L2 L2.SetAudioDevice(Speakerphone (Jabra SPEAK 810)) L2.Start");

    const std::wstring id = L"{0.0.1.00000000}.{abc}";
    m_host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(id.c_str()));
    EXPECT_EQ(m_world.TakeLog(), "L2.SetAudioDevice({0.0.1.00000000}.{abc})");
    const std::wstring overlong(1024, L'x');
    m_host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(overlong.c_str()));
    EXPECT_EQ(m_world.TakeLog(), "");
    // The longest text taken is 1023 characters. One more and the call is dropped without reaching
    // the stack, as the empty log above shows.
    const std::wstring longest(1023, L'x');
    m_host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(longest.c_str()));
    EXPECT_EQ(m_world.TakeLog(), "L2.SetAudioDevice(" + std::string(1023, 'x') + ")");

    unsigned char byte = 0xAA;
    Current()->SetHoldsChosen(true);
    EXPECT_TRUE(m_host->Query(HostItemAudioDevice, &byte));
    EXPECT_EQ(byte, 1);

    m_host->Control(HostItemAudioDevice, nullptr);
    EXPECT_EQ(m_world.TakeLog(), "L2.SetAudioDevice(null)");
    // An empty text reaches the stack as a null pointer, the same as a null value does.
    const wchar_t empty[] = L"";
    m_host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(empty));
    EXPECT_EQ(m_world.TakeLog(), "L2.SetAudioDevice(null)");
    ASSERT_TRUE(m_host->SelectStack(kStackIdJabra));
    EXPECT_EQ(m_world.TakeLog(), "~L2 +J3 J3.Start") << "nothing to give once cleared";
}

// A client that never asks sees no device callbacks; one that asks sees one
// per change, across stack switches, until it asks them off.
TEST_F(HostTest, DeviceCallbacksOnlyWhileAskedFor) {
    SelectJabra();
    // Nothing has been asked for yet, so these two events must vanish; reporting is off on a new
    // host.
    Current()->Fire(Event::kDeviceArrived);
    Current()->Fire(Event::kDeviceRemoved);
    EXPECT_TRUE(m_callback.Calls().empty());

    const unsigned char on = 1, off = 0;
    m_host->Control(HostItemDevice, &on);
    Current()->Fire(Event::kDeviceRemoved);
    // The request belongs to the host, not to the stack, so L2 reports without being asked again.
    EXPECT_TRUE(m_host->SelectStack(kStackIdLogitech));
    Current()->Fire(Event::kDeviceArrived);
    m_host->Control(HostItemDevice, &off);
    Current()->Fire(Event::kDeviceRemoved);

    std::string seen;
    for (const Call& c : m_callback.Calls()) seen += c.what + ";";
    // Of the five events fired, only the two between on and off get through: the removal at J1 as
    // "status 2 0" and the arrival at L2 as "status 2 1".
    EXPECT_EQ(seen, "status 2 0;status 2 1;");
}

// Hold, resume and redial reach only a client that asked for them (one
// built before them may take any action but answer as a hang-up), across
// stack switches, until it asks them off; answer and hang-up come either way.
TEST_F(HostTest, CallActionsOnlyWhileAskedFor) {
    SelectJabra();
    for (Event e : {Event::kHold, Event::kResume, Event::kRedial, Event::kAnswer}) Current()->Fire(e);
    const unsigned char on = 1, off = 0;
    m_host->Control(HostItemCallActions, &on);
    ASSERT_TRUE(m_host->SelectStack(kStackIdLogitech));
    for (Event e : {Event::kHold, Event::kResume, Event::kRedial, Event::kHangUp}) Current()->Fire(e);
    m_host->Control(HostItemCallActions, &off);
    Current()->Fire(Event::kHold);

    std::string seen;
    for (const Call& c : m_callback.Calls()) seen += c.what + ";";
    // The first entry is the answer fired before the client asked; hold, resume and redial before
    // it are missing. After the request the four events give 2, 3, 4 and 1 in the order fired, and
    // the last hold is dropped again.
    EXPECT_EQ(seen, "action 0 0;action 2 0;action 3 0;action 4 0;action 1 0;");

    unsigned char byte = 0xAA;
    // The client can still query what the stack offers although it has turned the callbacks off.
    // The stack's flags must come back as the client's own flags for hold and redial.
    Current()->SetCallActions(QM::kCanHold | QM::kCanRedial);
    EXPECT_TRUE(m_host->Query(HostItemCallActions, &byte));
    EXPECT_EQ(byte, HostCanHold | HostCanRedial);
}

TEST_F(HostTest, QueryFollowsTheMuteCommands) {
    SelectJabra();
    unsigned char byte = 0xAA;
    // The scripted stack starts with an unknown mute, so there is no answer until the first
    // command.
    EXPECT_FALSE(m_host->Query(HostItemMute, &byte));
    EXPECT_EQ(byte, 0xAA);

    const unsigned char off = 0, on = 1;
    m_host->Control(HostItemMute, &off);
    EXPECT_TRUE(m_host->Query(HostItemMute, &byte));
    EXPECT_EQ(byte, 0);
    m_host->Control(HostItemMute, &on);
    EXPECT_TRUE(m_host->Query(HostItemMute, &byte));
    EXPECT_EQ(byte, 1);
}

TEST_F(HostTest, FailedStackStillTakesCommands) {
    m_world.next = Next::kStartFails;
    EXPECT_FALSE(m_host->SelectStack(kStackIdLogitech));
    m_world.TakeLog();
    // A failed start makes SelectStack return false but leaves the stack in place. Readiness,
    // commands and queries go to it as usual, and the Query is missing from the log below only
    // because GetMuteState does not record.
    EXPECT_TRUE(m_host->IsReady());
    const unsigned char active = HostCallActive, on = 1;
    m_host->Control(HostItemCallState, &active);
    m_host->Control(HostItemMute, &on);
    unsigned char byte = 0xAA;
    EXPECT_TRUE(m_host->Query(HostItemMute, &byte));
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(m_world.TakeLog(), "L1.IsReady L1.SetCallActive L1.MuteOn");
}

// --- Forwarding of device events --------------------------------------------

struct ForwardCase {
    const char* name;
    Event event;
    const char* call;
};

// These four reach the client without being asked for. In "status 0 1" the 0 is the item and the 1
// the value; in "action 1 0" the 1 is the action and the 0 the reserved argument.
const ForwardCase kForwardCases[] = {
    {"MuteOn", Event::kMuteOn, "status 0 1"},
    {"MuteOff", Event::kMuteOff, "status 0 0"},
    {"Answer", Event::kAnswer, "action 0 0"},
    {"HangUp", Event::kHangUp, "action 1 0"},
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class ForwardTest : public HostTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardTest, OneCallbackOnTheReaderThread) {
    SelectJabra();
    FakeStack* stack = Current();
    ASSERT_NE(stack, nullptr);
    stack->Fire(GetParam().event);

    std::vector<Call> calls = m_callback.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, GetParam().call);
    // The thread must be the reader's own: the host calls the client straight from the sink call
    // and hands nothing to another thread.
    EXPECT_EQ(calls[0].thread, stack->ReaderId());
    EXPECT_EQ(m_world.TakeLog(), "") << "forwarding must not reach the stack";
}

INSTANTIATE_TEST_SUITE_P(Host, ForwardTest, ::testing::ValuesIn(kForwardCases),
                         [](const ::testing::TestParamInfo<ForwardCase>& info) { return info.param.name; });

TEST_F(HostTest, EventsAreNeitherMergedNorFiltered) {
    SelectJabra();
    FakeStack* stack = Current();
    ASSERT_NE(stack, nullptr);
    // Holds a repeated mute and a second answer, so a host that drops events equal to the last
    // one, or to an earlier one, would lose entries.
    const Event events[] = {Event::kMuteOn, Event::kMuteOn, Event::kAnswer, Event::kMuteOff, Event::kAnswer};
    for (Event e : events) stack->Fire(e);
    std::vector<Call> calls = m_callback.Calls();
    std::string seen;
    for (const Call& c : calls) seen += c.what + ";";
    EXPECT_EQ(seen, "status 0 1;status 0 1;action 0 0;status 0 0;action 0 0;");
}

TEST_F(HostTest, CallbackMayCallControlQueryAndIsReady) {
    SelectJabra();
    FakeStack* stack = Current();
    ASSERT_NE(stack, nullptr);
    bool ready = false, answered = false;
    unsigned char byte = 0xAA;
    // Runs on the reader thread, inside the sink call. A host that kept a lock across the callback
    // which these calls also need from another thread's view would stall here. Plain variables are
    // enough, because Fire returns only when the reaction is over.
    m_callback.reaction = [&] {
        const unsigned char on = 1, idle = HostCallIdle;
        m_host->Control(HostItemMute, &on);
        m_host->Control(HostItemCallState, &idle);
        answered = m_host->Query(HostItemMute, &byte);
        ready = m_host->IsReady();
    };
    stack->Fire(Event::kAnswer);
    // The reaction refers to locals of this test, so it is dropped before they go out of scope.
    m_callback.reaction = nullptr;

    EXPECT_EQ(m_world.TakeLog(), "J1.MuteOn J1.SetCallIdle J1.IsReady");
    EXPECT_TRUE(answered);
    EXPECT_EQ(byte, 1);
    EXPECT_TRUE(ready);
}

// While the host waits for the old stack to end, a callback under way still
// reaches that stack, not nothing and not its successor.
FakeStack* g_destroying = nullptr;
// Set by the thread that deletes the stack and polled by the reader inside its callback, hence
// atomic.
std::atomic<bool> g_destroyBegun{false};

// The hook is a plain function pointer and cannot carry captures, so it reports through these
// globals. The flag is set last, after the pointer is in place.
void NoteDestroyBegin(FakeStack* stack) {
    g_destroying = stack;
    g_destroyBegun = true;
}

// The first callback holds the reader until the deletion has begun. SelectStack meanwhile logs
// "~J1", raises the flag and waits in the join. The callback then sends its commands, which must
// arrive at J1, and only after it returns can L2 be made. This works only if the host still has
// the old stack in place during the deletion and does not block Control while it waits.
TEST_F(HostTest, CallbackDuringSwitchReachesTheOldStack) {
    SelectJabra();
    FakeStack* old = Current();
    ASSERT_NE(old, nullptr);
    g_destroyBegun = false;
    m_world.onDestroyBegin = NoteDestroyBegin;

    std::atomic<int> reactions{0};
    bool ready = false;
    m_callback.reaction = [&] {
        // The stack fires over and over, and further reactions would add entries to the log; only
        // the first one acts.
        if (reactions++ != 0) return;
        // Bounded, so a host that never begins the deletion gives a failure instead of a hang.
        for (int i = 0; i < 5000 && !g_destroyBegun; ++i) std::this_thread::sleep_for(1ms);
        const unsigned char off = 0;
        m_host->Control(HostItemMute, &off);
        ready = m_host->IsReady();
    };
    old->FireUntilDeleted(Event::kHangUp);
    // Without this wait the stack could be deleted before any callback was under way, and the test
    // would show nothing.
    EXPECT_TRUE(WaitUntil([&] { return reactions != 0; }));

    EXPECT_TRUE(m_host->SelectStack(kStackIdLogitech));
    // The old reader has been joined by now and L2 fires nothing by itself, so no callback can be
    // using the reaction.
    m_callback.reaction = nullptr;
    m_world.onDestroyBegin = nullptr;

    EXPECT_TRUE(g_destroyBegun);
    EXPECT_EQ(g_destroying, old);
    EXPECT_TRUE(ready);
    EXPECT_EQ(m_world.TakeLog(), "~J1 J1.MuteOff J1.IsReady +L2 L2.Start");
}

TEST_F(HostTest, NoCallbackAfterDestroy) {
    SelectJabra();
    FakeStack* stack = Current();
    ASSERT_NE(stack, nullptr);
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    m_callback.reaction = [&] {
        // Callbacks that arrive while the host is being destroyed are allowed; the flag goes up
        // only once the reset has returned.
        if (destroyed) ++late;
    };
    stack->FireUntilDeleted(Event::kMuteOn);
    // Three records show that the reader is firing steadily, so the host is destroyed in the
    // middle of a stream of events.
    EXPECT_TRUE(WaitUntil([&] { return m_callback.Count() >= 3; }));

    m_host.reset();
    destroyed = true;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(LiveCount(), 0u);
    // A second check, independent of the reaction: the number of records must not grow any more
    // either.
    size_t count = m_callback.Count();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m_callback.Count(), count);
}

TEST_F(HostTest, NoCallbackFromTheOldStackAfterASwitch) {
    SelectJabra();
    FakeStack* old = Current();
    ASSERT_NE(old, nullptr);
    old->FireUntilDeleted(Event::kAnswer);
    ASSERT_TRUE(WaitUntil([&] { return m_callback.Count() >= 3; }));

    EXPECT_TRUE(m_host->SelectStack(kStackIdRevolabs));
    // Counted after SelectStack has returned. R2 is told to fire nothing, so any growth from here
    // on could come only from the old stack.
    size_t count = m_callback.Count();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m_callback.Count(), count);
    EXPECT_EQ(m_world.TakeLog(), "~J1 +R2 R2.Start");
}

}  // namespace
