#include "support/worker_thread.h"

#include "support/diag_trace.h"
#include "support/platform.h"

namespace qm {
namespace {

// The hold a detached thread keeps on its library, given back as it ends.
thread_local HMODULE t_keptModule = nullptr;
// An address in the library's image, which names the library.
const char kInThisModule = 0;

}  // namespace

unsigned __stdcall WorkerThread::ThreadProc(void* record) {
    // Read before the entry runs: a thread that detached itself may see its
    // record freed by the time the entry returns.
    WorkerThread* self = static_cast<WorkerThread*>(record);
    const Entry entry = self->entry;
    void* const argument = self->argument;
    entry(argument);
    // Returning would run the library's code after the hold is gone.
    if (HMODULE kept = t_keptModule) {
        t_keptModule = nullptr;
        Api().FreeLibraryAndExitThread(kept, 0);
    }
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
    HMODULE module = nullptr;
    if (!t_keptModule) {
        if (Api().GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                     reinterpret_cast<LPCWSTR>(&kInThisModule), &module)) {
            t_keptModule = module;
        } else {
            DiagTraceError(GetLastError(), "a detached thread could not hold its library");
        }
    }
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
