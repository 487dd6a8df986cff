#include "support/worker_thread.h"

#include "support/diag_trace.h"
#include "support/platform.h"

namespace qm {

unsigned __stdcall WorkerThread::ThreadProc(void* record) {
    // Read before the entry runs: a thread that detached itself may see its
    // record freed by the time the entry returns.
    WorkerThread* self = static_cast<WorkerThread*>(record);
    const Entry entry = self->entry;
    void* const argument = self->argument;
    entry(argument);
    return 0;
}

void WorkerThread::WaitAndClose() {
    if (!handle) return;
    // The thread uses its owner until it has ended: a failed wait is not its
    // end, or the owner would go while the thread still runs.
    while (Api().WaitForSingleObject(handle.Get(), INFINITE) != WAIT_OBJECT_0) Api().Sleep(1);
    handle.Reset();
}

bool WorkerThread::Start(Entry newEntry, void* newArgument) {
    WaitAndClose();
    entry = newEntry;
    argument = newArgument;
    // The new thread reads entry and argument from the record, so they are
    // stored before it starts.
    handle.Reset(reinterpret_cast<HANDLE>(Api().BeginThreadEx(nullptr, 0, &ThreadProc, this, 0, nullptr)));
    if (handle) return true;
    DiagTraceError(GetLastError(), "_beginthreadex failed");
    entry = nullptr;
    argument = nullptr;
    return false;
}

void WorkerThread::Detach() {
    handle.Reset();
    entry = nullptr;
    argument = nullptr;
}

void WorkerThread::Join() {
    WaitAndClose();
    entry = nullptr;
    argument = nullptr;
}

}  // namespace qm
