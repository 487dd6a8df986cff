#include <windows.h>

#include <limits.h>
#include <string.h>
#include <wchar.h>

#include <memory>
#include <new>

#include "hid/binding.h"
#include "hid/device_internal.h"
#include "qmhost/hid.h"
#include "support/diag_trace.h"
#include "support/leak_check.h"
#include "support/owners.h"
#include "support/platform.h"

// What the system writes while an operation is outstanding: the OVERLAPPED
// (first, where a freed block's first bytes go to the heap), its event and
// the buffer it fills. An operation whose cancellation does not end it in
// time keeps all of it, never freed: the system may still finish with it.
struct HidOperation {
    OVERLAPPED overlapped = {};
    std::unique_ptr<unsigned char[]> buffer;
    size_t size = 0;

    ~HidOperation() {
        if (overlapped.hEvent) qm::Api().CloseHandle(overlapped.hEvent);
    }
};

// An opened interface. The binding hold comes first so that it goes last.
struct hid_device_ {
    qm::hid::BindingHold binding;
    // Writes and feature reports take turns on one operation of the device.
    qm::CriticalSection writeLock;
    std::unique_ptr<HidOperation> output;
    // The reader's; its event stays (kept with it, if it is kept) until hid_close.
    std::unique_ptr<HidOperation> read;
    HANDLE readEvent = nullptr;
    qm::UniqueHandle deviceHandle;
    qm::MallocPtr<char> path;  // as it was opened
    bool blocking = true;
    USHORT outputReportLength = 0;
    DWORD inputReportLength = 0;
    // Replaced atomically: two threads may record an error at once.
    void* volatile lastError = nullptr;
    bool readPending = false;
    // Set once an operation's cancellation did not end it: the device does
    // not answer its driver any more, so every later call fails at once.
    volatile LONG dead = 0;

    ~hid_device_() {
        if (lastError) qm::Api().LocalFree(lastError);
    }
};

namespace qm {
namespace hid {
namespace {

const DWORD kIoctlHidSetFeature = 0xB0191;  // HID_IN_CTL_CODE(100)
const DWORD kIoctlHidGetFeature = 0xB0192;  // HID_OUT_CTL_CODE(100)
// How long a write or feature report may take before it is cancelled: a
// device that refuses its output endpoint would otherwise block the caller
// (and every lock it holds) until it is unplugged.
const DWORD kOutputLimitMs = 1000;
// How long a cancelled operation may take to end. A driver that never ends
// it would otherwise hold the caller, and a stack's stop, for ever.
const DWORD kCancelLimitMs = 1000;
// The error of every call on a device that has stopped answering.
const DWORD kDeadError = ERROR_IO_DEVICE;
const ULONG kInputBuffers = 64;
const DWORD kMessageFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
const DWORD kMessageLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

volatile LONG g_keptOperations = 0;

void RecordError(hid_device* device, DWORD code) {
    DiagTraceError(code, "hid device %p failed", static_cast<void*>(device));
    wchar_t* text = nullptr;
    if (!Api().FormatMessageW(kMessageFlags, nullptr, code, kMessageLanguage, reinterpret_cast<LPWSTR>(&text), 0,
                              nullptr))
        text = nullptr;
    if (text) {
        if (wchar_t* lineEnd = wcschr(text, L'\r')) *lineEnd = 0;
    }
    void* old = InterlockedExchangePointer(const_cast<void**>(&device->lastError), text);
    if (old) Api().LocalFree(old);
}

bool Dead(hid_device* device) { return InterlockedCompareExchange(&device->dead, 0, 0) != 0; }

// True (with the error recorded) when the call is not to reach the device.
bool RefusedAsDead(hid_device* device) {
    if (!Dead(device)) return false;
    RecordError(device, kDeadError);
    return true;
}

std::unique_ptr<HidOperation> MakeOperation(size_t bufferSize) {
    std::unique_ptr<HidOperation> operation(new (std::nothrow) HidOperation);
    if (!operation) return nullptr;
    // Manual reset: a wait never consumes the completion that a later wait
    // or GetOverlappedResult needs.
    operation->overlapped.hEvent = Api().CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!operation->overlapped.hEvent) return nullptr;
    if (bufferSize) {
        operation->buffer.reset(new (std::nothrow) unsigned char[bufferSize]);
        if (!operation->buffer) return nullptr;
        operation->size = bufferSize;
    }
    return operation;
}

enum class Event { Pending, Signalled };

// An operation that did not end after its cancellation: its memory goes to
// the system for good, and its event too unless the system has set it
// already (it sets it once), and the device is dead. The reader's waiters
// wake, so that a reader's next call sees the failure.
void KeepForTheSystem(hid_device* device, std::unique_ptr<HidOperation>& operation, const char* what,
                      Event event = Event::Pending) {
    HidOperation* kept = operation.release();
    QMHOST_KEPT_FOR_THE_SYSTEM(kept);
    InterlockedIncrement(&g_keptOperations);
    DiagTrace("hid device %p: a cancelled %s did not end; its OVERLAPPED %p and buffer are kept for the system, "
              "and the device is dead",
              static_cast<void*>(device), what, static_cast<void*>(&kept->overlapped));
    InterlockedExchange(&device->dead, 1);
    if (device->readEvent) Api().SetEvent(device->readEvent);
    if (event == Event::Signalled) Api().CloseHandle(kept->overlapped.hEvent);
}

bool Completed(const OVERLAPPED& overlapped) {
    return *static_cast<const volatile ULONG_PTR*>(&overlapped.Internal) != STATUS_PENDING;
}

typedef BOOL(WINAPI* CancelIoExFn)(HANDLE, LPOVERLAPPED);

// Looked up on each use: kernel32 has it from Vista on.
CancelIoExFn FindCancelIoEx() {
    HMODULE kernel32 = Api().GetModuleHandleW(L"kernel32.dll");
    if (!kernel32) return nullptr;
    return reinterpret_cast<CancelIoExFn>(reinterpret_cast<void*>(Api().GetProcAddress(kernel32, "CancelIoEx")));
}

// CancelIoEx reaches the operation whichever thread started it; CancelIo
// only what this thread started.
void CancelOperation(HANDLE handle, OVERLAPPED* overlapped) {
    if (CancelIoExFn cancelIoEx = FindCancelIoEx()) {
        cancelIoEx(handle, overlapped);
    } else {
        Api().CancelIo(handle);
    }
}

const int kStatusPolls = 20;
const DWORD kStatusPollMs = 10;

// The system writes into the OVERLAPPED (and the buffer) until the
// operation is complete, so neither may go before it is. Windows writes the
// status before it sets the event; Wine may set the event first and write
// the status from the thread that started the operation a little later, and
// never once that thread has ended. False when the end did not come within
// kCancelLimitMs (or the status within the polls after the event): the
// caller then must keep the operation; *event tells whether the event came.
bool WaitForEnd(OVERLAPPED& overlapped, Event* event = nullptr) {
    const DWORD began = Api().GetTickCount();
    while (!Completed(overlapped)) {
        const DWORD spent = Api().GetTickCount() - began;
        if (spent >= kCancelLimitMs) return false;
        const DWORD waited = Api().WaitForSingleObject(overlapped.hEvent, kCancelLimitMs - spent);
        if (waited == WAIT_OBJECT_0) {
            if (event) *event = Event::Signalled;
            for (int i = 0; i < kStatusPolls && !Completed(overlapped); ++i) Api().Sleep(kStatusPollMs);
            return Completed(overlapped);
        }
        if (waited == WAIT_TIMEOUT) return Completed(overlapped);
        Api().Sleep(1);
    }
    return true;
}

// Cancels an operation that has not completed and waits, within the bound,
// for its end; an operation that does not end is kept for the system.
// False when it was kept.
bool EndOperation(hid_device* device, std::unique_ptr<HidOperation>& operation, const char* what) {
    OVERLAPPED& overlapped = operation->overlapped;
    if (Completed(overlapped)) return true;
    CancelOperation(device->deviceHandle.Get(), &overlapped);
    if (WaitForEnd(overlapped)) return true;
    KeepForTheSystem(device, operation, what);
    return false;
}

// Runs one write or feature operation on the device's own operation record,
// one at a time, for at most kOutputLimitMs (and kCancelLimitMs more for its
// cancellation). Records the error and returns false on failure; on success
// bytes holds the system's count. start(handle, operation) starts it.
template <typename Start>
bool RunOutputOperation(hid_device* device, const char* what, Start start, DWORD* bytes) {
    ScopedLock turn(device->writeLock);
    if (RefusedAsDead(device)) return false;
    std::unique_ptr<HidOperation>& operation = device->output;
    OVERLAPPED& overlapped = operation->overlapped;
    // The system resets the event when the operation starts.
    HANDLE event = overlapped.hEvent;
    overlapped = OVERLAPPED();
    overlapped.hEvent = event;
    HANDLE handle = device->deviceHandle.Get();
    if (!start(handle, operation.get())) {
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            RecordError(device, error);
            return false;
        }
        // A status already written is a finished operation: no wait.
        DWORD waited = Completed(overlapped) ? WAIT_OBJECT_0 : Api().WaitForSingleObject(event, kOutputLimitMs);
        if (waited != WAIT_OBJECT_0 && !Completed(overlapped)) {
            error = waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
            EndOperation(device, operation, what);
            RecordError(device, error);
            return false;
        }
    }
    if (!Api().GetOverlappedResult(handle, &overlapped, bytes, TRUE)) {
        DWORD error = GetLastError();
        EndOperation(device, operation, what);
        RecordError(device, error);
        return false;
    }
    return true;
}

// A caller's length goes to Windows as a 32-bit count and comes back as an
// int (hid_get_feature_report adds one): on 64-bit Windows a longer one would
// be cut silently and the call would succeed on a part of the data.
const size_t kMaxLength = INT_MAX - 1;

bool LengthFits(hid_device* device, size_t length) {
    if (length <= kMaxLength) return true;
    RecordError(device, ERROR_INVALID_PARAMETER);
    return false;
}

// read(handle, buffer, bytes) is the HID library call.
template <typename Read>
int ReadString(hid_device* device, Read read, wchar_t* string, size_t maxlen) {
    if (RefusedAsDead(device)) return -1;
    if (maxlen == 0) {
        RecordError(device, ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    if (!read(device->deviceHandle.Get(), string, static_cast<ULONG>(maxlen * sizeof(wchar_t)))) {
        RecordError(device, GetLastError());
        return -1;
    }
    // The driver leaves a string that fills the buffer unterminated.
    string[maxlen - 1] = 0;
    return 0;
}

}  // namespace

HANDLE ReadEvent(hid_device* device) { return device->readEvent; }

long KeptOperations() { return InterlockedCompareExchange(&g_keptOperations, 0, 0); }

HANDLE FileHandle(hid_device* device) { return device ? device->deviceHandle.Get() : nullptr; }

size_t InputReportLength(hid_device* device) { return device->inputReportLength; }

bool IsDead(hid_device* device) { return device && Dead(device); }

const char* OpenedPath(hid_device* device) { return device ? device->path.Get() : nullptr; }

}  // namespace hid
}  // namespace qm

extern "C" {

hid_device* QMHOST_CALL hid_open_path(const char* path) {
    using namespace qm;
    std::unique_ptr<hid_device> device(new (std::nothrow) hid_device);
    if (!device || !device->binding.Acquire()) return nullptr;
    // The read's event is manual reset: it is reset when the read is collected.
    device->output = hid::MakeOperation(0);
    if (!device->output) return nullptr;
    device->deviceHandle.Reset(Api().CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_OVERLAPPED, nullptr));
    if (!device->deviceHandle) {
        DiagTraceError(GetLastError(), "hid_open_path %s: CreateFileA failed", path);
        return nullptr;
    }
    if (!hid::Hid().SetNumInputBuffers(device->deviceHandle.Get(), hid::kInputBuffers)) return nullptr;
    {
        hid::PreparsedData preparsed;
        HIDP_CAPS caps;
        if (!preparsed.Read(device->deviceHandle.Get()) || !preparsed.Caps(&caps)) return nullptr;
        device->outputReportLength = caps.OutputReportByteLength;
        device->inputReportLength = caps.InputReportByteLength;
    }
    device->read = hid::MakeOperation(device->inputReportLength ? device->inputReportLength : 1);
    if (!device->read) return nullptr;
    device->readEvent = device->read->overlapped.hEvent;
    device->path = CopyString(path);
    if (!device->path) return nullptr;
    DiagTrace("hid_open_path %s: device %p opened", path, static_cast<void*>(device.get()));
    return device.release();
}

hid_device* QMHOST_CALL hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number) {
    // One load for the enumeration and the open; a failure here fails both anyway.
    qm::hid::BindingHold binding;
    if (!binding.Acquire()) return nullptr;
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    const char* path = nullptr;
    for (const hid_device_info* record = list; record && !path; record = record->next) {
        if (record->vendor_id != vendor_id || record->product_id != product_id) continue;
        if (serial_number && (!record->serial_number || wcscmp(record->serial_number, serial_number) != 0)) continue;
        path = record->path;
    }
    hid_device* device = path ? hid_open_path(path) : nullptr;
    hid_free_enumeration(list);
    return device;
}

int QMHOST_CALL hid_write(hid_device* device, const unsigned char* data, size_t length) {
    using namespace qm;
    if (!hid::LengthFits(device, length)) return -1;
    const unsigned char* bytes = data;
    size_t size = length;
    std::unique_ptr<unsigned char[]> filled;
    if (length < device->outputReportLength) {
        filled.reset(new (std::nothrow) unsigned char[device->outputReportLength]);
        if (!filled) {
            hid::RecordError(device, ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        if (length) memcpy(filled.get(), data, length);
        memset(filled.get() + length, 0, device->outputReportLength - length);
        bytes = filled.get();
        size = device->outputReportLength;
    }
    // The system only reads the bytes, and only while the write is
    // outstanding: a write that is kept may leave them behind.
    DWORD written = 0;
    auto start = [bytes, size](HANDLE handle, HidOperation* operation) {
        return Api().WriteFile(handle, bytes, static_cast<DWORD>(size), nullptr, &operation->overlapped) != FALSE;
    };
    if (!hid::RunOutputOperation(device, "write", start, &written)) return -1;
    DiagTraceBytes(bytes, size, "hid_write %p", static_cast<void*>(device));
    return static_cast<int>(written);
}

int QMHOST_CALL hid_read_timeout(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
    using namespace qm;
    if (hid::RefusedAsDead(device)) return -1;
    HANDLE handle = device->deviceHandle.Get();
    OVERLAPPED& overlapped = device->read->overlapped;
    unsigned char* buffer = device->read->buffer.get();
    DWORD began = 0;
    for (int attempt = 0;; ++attempt) {
        if (!device->readPending) {
            device->readPending = true;
            memset(buffer, 0, device->inputReportLength);
            Api().ResetEvent(overlapped.hEvent);
            if (!Api().ReadFile(handle, buffer, device->inputReportLength, nullptr, &overlapped)) {
                DWORD error = GetLastError();
                if (error != ERROR_IO_PENDING) {
                    Api().CancelIo(handle);
                    device->readPending = false;
                    hid::RecordError(device, error);
                    return -1;
                }
            }
            // A device that died since the check above may have set the
            // event before the read reset it: the wake must not be lost.
            if (hid::RefusedAsDead(device)) return -1;
        }
        if (milliseconds >= 0) {
            DWORD limit = static_cast<DWORD>(milliseconds);
            if (attempt == 0 && milliseconds > 0) began = Api().GetTickCount();
            if (attempt > 0 && milliseconds > 0) {
                DWORD spent = Api().GetTickCount() - began;
                limit = spent < limit ? limit - spent : 0;
            }
            if (Api().WaitForSingleObject(overlapped.hEvent, limit) != WAIT_OBJECT_0) return 0;
            // Woken by a write's cancellation that did not end, not by the read.
            if (!hid::Completed(overlapped) && hid::RefusedAsDead(device)) return -1;
        }

        DWORD bytesRead = 0;
        BOOL ok = Api().GetOverlappedResult(handle, &overlapped, &bytesRead, TRUE);
        DWORD error = ok ? 0 : GetLastError();
        if (!ok && !hid::Completed(overlapped)) {
            if (hid::RefusedAsDead(device)) return -1;
            // The read would go on writing into the buffer: it is ended first,
            // or else kept (and the device given up).
            if (!hid::EndOperation(device, device->read, "read")) {
                device->readPending = false;
                hid::RecordError(device, error);
                return -1;
            }
        }
        // The event stays set until the next read starts (and resets it):
        // resetting it here would cost every report a wineserver round trip.
        device->readPending = false;
        if (!ok) {
            // The system cancels a thread's I/O when the thread ends: a read
            // started by a caller's thread that is gone now was not given up
            // by anyone, so it is read again (once: this thread is alive).
            if (error == ERROR_OPERATION_ABORTED && attempt == 0) continue;
            hid::RecordError(device, error);
            return -1;
        }
        if (bytesRead == 0) return 0;
        const unsigned char* report = buffer;
        size_t available = bytesRead;
        if (report[0] == 0) {
            // An unnumbered report: the 0 the driver put in front is not the caller's.
            ++report;
            --available;
        }
        size_t copied = available < length ? available : length;
        if (copied) memcpy(data, report, copied);
        DiagTraceBytes(buffer, bytesRead, "hid_read %p", static_cast<void*>(device));
        return static_cast<int>(copied);
    }
}

int QMHOST_CALL hid_read(hid_device* device, unsigned char* data, size_t length) {
    return hid_read_timeout(device, data, length, device->blocking ? -1 : 0);
}

int QMHOST_CALL hid_set_nonblocking(hid_device* device, int nonblock) {
    device->blocking = nonblock == 0;
    return 0;
}

int QMHOST_CALL hid_send_feature_report(hid_device* device, const unsigned char* data, size_t length) {
    using namespace qm;
    if (!hid::LengthFits(device, length)) return -1;
    // The overlapped request rather than HidD_SetFeature, which waits without
    // end. The report is the request's input only: the system copies it when
    // the request starts and never writes it, so a report in read-only
    // memory goes as well, and a request that is kept holds none of it.
    DWORD sent = 0;
    auto start = [data, length](HANDLE handle, HidOperation* operation) {
        DWORD unused = 0;
        return Api().DeviceIoControl(handle, hid::kIoctlHidSetFeature, const_cast<unsigned char*>(data),
                                     static_cast<DWORD>(length), nullptr, 0, &unused,
                                     &operation->overlapped) != FALSE;
    };
    if (!hid::RunOutputOperation(device, "feature report", start, &sent)) return -1;
    qm::DiagTraceBytes(data, length, "hid_send_feature_report %p", static_cast<void*>(device));
    return static_cast<int>(length);
}

int QMHOST_CALL hid_get_feature_report(hid_device* device, unsigned char* data, size_t length) {
    using namespace qm;
    if (!hid::LengthFits(device, length)) return -1;
    // The system fills a buffer of the operation's, not the caller's: one
    // that is kept must not be written into the caller's memory later. It
    // starts as the caller's bytes, so that what the device leaves is as the
    // caller had it.
    std::unique_ptr<unsigned char[]> reply(new (std::nothrow) unsigned char[length ? length : 1]);
    if (!reply) {
        hid::RecordError(device, ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    if (length) memcpy(reply.get(), data, length);
    DWORD received = 0;
    auto start = [data, length, &reply](HANDLE handle, HidOperation* operation) {
        operation->buffer = std::move(reply);
        operation->size = length;
        DWORD unused = 0;
        return Api().DeviceIoControl(handle, hid::kIoctlHidGetFeature, data, static_cast<DWORD>(length),
                                     operation->buffer.get(), static_cast<DWORD>(length), &unused,
                                     &operation->overlapped) != FALSE;
    };
    if (!hid::RunOutputOperation(device, "feature read", start, &received)) return -1;
    if (length) memcpy(data, device->output->buffer.get(), length);
    device->output->buffer.reset();
    DiagTraceBytes(data, received + 1, "hid_get_feature_report %p", static_cast<void*>(device));
    // The system's count leaves out the report-number byte.
    return static_cast<int>(received + 1);
}

void QMHOST_CALL hid_close(hid_device* device) {
    using namespace qm;
    if (!device) return;
    DiagTrace("hid_close %p", static_cast<void*>(device));
    if (device->readPending && device->read) {
        OVERLAPPED& overlapped = device->read->overlapped;
        if (!hid::Completed(overlapped)) hid::CancelOperation(device->deviceHandle.Get(), &overlapped);
        // Closing the handle also ends a read that CancelIo could not reach.
        device->deviceHandle.Reset();
        // A dead device has had its wait: its read is looked at, not waited for.
        hid::Event event = hid::Event::Pending;
        bool ended = hid::Dead(device) ? hid::Completed(overlapped) : hid::WaitForEnd(overlapped, &event);
        if (!ended) hid::KeepForTheSystem(device, device->read, "read", event);
        device->readPending = false;
    }
    delete device;
}

int QMHOST_CALL hid_get_manufacturer_string(hid_device* device, wchar_t* string, size_t maxlen) {
    return qm::hid::ReadString(device, qm::hid::Hid().GetManufacturerString, string, maxlen);
}

int QMHOST_CALL hid_get_product_string(hid_device* device, wchar_t* string, size_t maxlen) {
    return qm::hid::ReadString(device, qm::hid::Hid().GetProductString, string, maxlen);
}

int QMHOST_CALL hid_get_serial_number_string(hid_device* device, wchar_t* string, size_t maxlen) {
    return qm::hid::ReadString(device, qm::hid::Hid().GetSerialNumberString, string, maxlen);
}

int QMHOST_CALL hid_get_indexed_string(hid_device* device, int string_index, wchar_t* string, size_t maxlen) {
    auto read = [string_index](HANDLE handle, PVOID buffer, ULONG bytes) {
        return qm::hid::Hid().GetIndexedString(handle, static_cast<ULONG>(string_index), buffer, bytes);
    };
    return qm::hid::ReadString(device, read, string, maxlen);
}

const wchar_t* QMHOST_CALL hid_error(hid_device* device) {
    // Called after a failed open too, with the null it returned.
    if (!device) return nullptr;
    return static_cast<const wchar_t*>(device->lastError);
}

}  // extern "C"
