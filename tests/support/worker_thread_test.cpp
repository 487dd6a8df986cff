/*
 * Checks how WorkerThread starts, joins and closes threads by watching the calls it makes through
 * the platform table. The fixture points three entries at ThreadSeam, whose functions record the
 * call or fail it on request and otherwise hand it to the real platform, so real threads run. They
 * find their record through ThreadSeam::current, which is null again after TearDown, so a started
 * thread has to be joined within the test body.
 */
#include "support/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform_patch.h"

namespace {

// Counts the record's waits and closes and reads each thread's exit code at
// the moment Join closes its handle, the last moment it can be seen.
struct ThreadSeam {
    static ThreadSeam* current;
    std::atomic<int> waits{0};
    std::atomic<int> closes{0};
    std::vector<DWORD> exitCodes;
    bool failCreate = false;

    static DWORD WINAPI Wait(HANDLE h, DWORD ms) {
        ++current->waits;
        // Goes to RealPlatform because qm::Api() holds this very function and would call it again.
        return qm::RealPlatform().WaitForSingleObject(h, ms);
    }
    static BOOL WINAPI Close(HANDLE h) {
        ++current->closes;
        // Starts nonzero, so a failed query cannot pass for exit code 0. The query must come
        // before the close, after which the handle is no longer valid.
        DWORD code = 0xDEAD;
        GetExitCodeThread(h, &code);
        current->exitCodes.push_back(code);
        return qm::RealPlatform().CloseHandle(h);
    }
    static uintptr_t __cdecl Begin(void* security, unsigned stack, qm::ThreadProc proc, void* arg, unsigned flags,
                                   unsigned* id) {
        // 0 is how _beginthreadex reports failure; no thread is made and the entry function does
        // not run.
        if (current->failCreate) return 0;
        return qm::RealPlatform().BeginThreadEx(security, stack, proc, arg, flags, id);
    }
};
ThreadSeam* ThreadSeam::current = nullptr;

class WorkerThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ThreadSeam::current = &m_seam;
        m_patch->WaitForSingleObject = &ThreadSeam::Wait;
        m_patch->CloseHandle = &ThreadSeam::Close;
        m_patch->BeginThreadEx = &ThreadSeam::Begin;
    }
    void TearDown() override { ThreadSeam::current = nullptr; }

    qmtest::ScopedPlatformPatch m_patch;
    ThreadSeam m_seam;
};

struct Journal {
    std::mutex lock;
    std::vector<std::string> events;
    void Note(const std::string& e) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(e);
    }
};

void CountCall(void* argument) { ++*static_cast<std::atomic<int>*>(argument); }

TEST_F(WorkerThreadTest, JoinOnEmptyAndSecondJoinTouchNothing) {
    qm::WorkerThread empty;
    empty.Join();
    EXPECT_EQ(m_seam.waits, 0);
    EXPECT_EQ(m_seam.closes, 0);

    // Declared before the thread record, so it outlives the join in that record's destructor.
    std::atomic<int> calls{0};
    qm::WorkerThread thread;
    ASSERT_TRUE(thread.Start(&CountCall, &calls));
    thread.Join();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(thread.Running());
    thread.Join();
    EXPECT_EQ(m_seam.waits, 1);
    EXPECT_EQ(m_seam.closes, 1);
}

void SetErrorAndReturn(void* argument) {
    // The last error belongs to the calling thread. Left nonzero, it would show if the exit code
    // were taken from it.
    SetLastError(ERROR_ACCESS_DENIED);
    ++*static_cast<std::atomic<int>*>(argument);
}

TEST_F(WorkerThreadTest, ThreadEndsWithExitCodeZeroWhateverEntryDid) {
    std::atomic<int> calls{0};
    {
        qm::WorkerThread thread;
        ASSERT_TRUE(thread.Start(&SetErrorAndReturn, &calls));
    }  // destruction joins
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(m_seam.exitCodes.size(), 1u);
    EXPECT_EQ(m_seam.exitCodes[0], 0u);
}

void SlowFirst(void* argument) {
    Journal* journal = static_cast<Journal*>(argument);
    journal->Note("first begins");
    // Gives a second Start that did not wait the time to overtake; "second begins" would then
    // stand before "first ends".
    Sleep(100);
    journal->Note("first ends");
}
void Second(void* argument) { static_cast<Journal*>(argument)->Note("second begins"); }

TEST_F(WorkerThreadTest, StartOnRunningRecordWaitsForTheEarlierThread) {
    Journal journal;
    qm::WorkerThread thread;
    ASSERT_TRUE(thread.Start(&SlowFirst, &journal));
    ASSERT_TRUE(thread.Start(&Second, &journal));
    EXPECT_EQ(m_seam.closes, 1);  // the first thread's handle, before the second started
    thread.Join();
    std::vector<std::string> expected = {"first begins", "first ends", "second begins"};
    // Read without the lock, as the joins have ended both writers.
    EXPECT_EQ(journal.events, expected);
    EXPECT_EQ(m_seam.closes, 2);
}

TEST_F(WorkerThreadTest, CreationFailureLeavesRecordEmpty) {
    std::atomic<int> calls{0};
    qm::WorkerThread thread;
    ASSERT_TRUE(thread.Start(&CountCall, &calls));
    m_seam.failCreate = true;
    // The earlier thread is still waited for and closed.
    EXPECT_FALSE(thread.Start(&CountCall, &calls));
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(m_seam.closes, 1);
    thread.Join();
    // Still one of each: the failed Start left no handle, so this Join had nothing to wait for or
    // close.
    EXPECT_EQ(m_seam.waits, 1);
    EXPECT_EQ(m_seam.closes, 1);
    EXPECT_EQ(calls, 1);
}

}  // namespace
