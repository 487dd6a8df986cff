// A record that starts one thread and later waits for it.
#ifndef QMHOST_SUPPORT_WORKER_THREAD_H
#define QMHOST_SUPPORT_WORKER_THREAD_H

#include <windows.h>

#include "support/owners.h"

namespace qm {

class WorkerThread {
public:
    typedef void (*Entry)(void* argument);

    WorkerThread() = default;
    ~WorkerThread() { Join(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // True when a new thread runs entry(argument); false, with the record
    // empty, when no thread could be created. A thread still held is waited
    // for first; its owner must have asked it to end.
    bool Start(Entry entry, void* argument);
    // Waits for the thread, if any, and empties the record. Does not ask the
    // thread to end.
    void Join();
    // Lets the thread run on unwatched and empties the record: for the
    // thread itself, which cannot wait for its own end. Nothing waits for it
    // then, so a client may unload the library while it is still on its way
    // out: it holds the library loaded until it has left the library's code.
    void Detach();

    bool Running() const { return handle.Valid(); }

private:
    static unsigned __stdcall ThreadProc(void* record);
    void WaitAndClose();

    UniqueHandle handle;
    Entry entry = nullptr;
    void* argument = nullptr;
};

}  // namespace qm

#endif  // QMHOST_SUPPORT_WORKER_THREAD_H
