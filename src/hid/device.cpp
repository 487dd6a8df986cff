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
#include "support/owners.h"
#include "support/platform.h"

// An opened interface. The binding hold comes first so that it goes last.
struct hid_device_ {
    qm::hid::BindingHold binding;
    qm::UniqueHandle readEvent;
    // Writes and feature reports take turns on one event of the device.
    qm::CriticalSection writeLock;
    qm::UniqueHandle writeEvent;
    qm::UniqueHandle deviceHandle;
    bool blocking = true;
    USHORT outputReportLength = 0;
    DWORD inputReportLength = 0;
    // Replaced atomically: two threads may record an error at once.
    void* volatile lastError = nullptr;
    bool readPending = false;
    std::unique_ptr<unsigned char[]> readBuffer;
    OVERLAPPED readOverlapped = {};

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
const ULONG kInputBuffers = 64;
const DWORD kMessageFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
const DWORD kMessageLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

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

// The system writes into the OVERLAPPED (and the buffer) until the
// operation is complete, so neither may go before it is. Windows writes the
// status before it sets the event; Wine may set the event first and write
// the status from the thread that started the operation a little later.
void WaitUntilCompleted(OVERLAPPED& overlapped) {
    while (!Completed(overlapped)) {
        if (Api().WaitForSingleObject(overlapped.hEvent, INFINITE) != WAIT_OBJECT_0 || !Completed(overlapped))
            Api().Sleep(1);
    }
}

const int kStatusPolls = 20;
const DWORD kStatusPollMs = 10;

// For a read that another thread may have started: once that thread has
// ended, Wine sets the event but never writes the status. False when the
// status did not come; the caller then must keep the OVERLAPPED and buffer.
bool WaitForReadEnd(OVERLAPPED& overlapped) {
    while (!Completed(overlapped)) {
        if (Api().WaitForSingleObject(overlapped.hEvent, INFINITE) == WAIT_OBJECT_0) break;
        Api().Sleep(1);
    }
    for (int i = 0; i < kStatusPolls && !Completed(overlapped); ++i) Api().Sleep(kStatusPollMs);
    return Completed(overlapped);
}

// Runs one write or feature operation on the device's own event, one at a
// time, for at most kOutputLimitMs. Records the error and returns false on
// failure (a cancelled operation has ended by then); on success bytes holds
// the system's count.
template <typename Start>
bool RunOutputOperation(hid_device* device, Start start, DWORD* bytes) {
    ScopedLock turn(device->writeLock);
    // The system resets the event when the operation starts.
    OVERLAPPED overlapped = {};
    overlapped.hEvent = device->writeEvent.Get();
    HANDLE handle = device->deviceHandle.Get();
    if (!start(handle, &overlapped)) {
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            RecordError(device, error);
            return false;
        }
        // A status already written is a finished operation: no wait.
        DWORD waited = Completed(overlapped) ? WAIT_OBJECT_0
                                             : Api().WaitForSingleObject(overlapped.hEvent, kOutputLimitMs);
        if (waited != WAIT_OBJECT_0 && !Completed(overlapped)) {
            error = waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
            CancelOperation(handle, &overlapped);
            WaitUntilCompleted(overlapped);
            RecordError(device, error);
            return false;
        }
    }
    if (!Api().GetOverlappedResult(handle, &overlapped, bytes, TRUE)) {
        DWORD error = GetLastError();
        if (!Completed(overlapped)) {
            CancelOperation(handle, &overlapped);
            WaitUntilCompleted(overlapped);
        }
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

HANDLE ReadEvent(hid_device* device) { return device->readEvent.Get(); }

size_t InputReportLength(hid_device* device) { return device->inputReportLength; }

}  // namespace hid
}  // namespace qm

extern "C" {

hid_device* QMHOST_CALL hid_open_path(const char* path) {
    using namespace qm;
    std::unique_ptr<hid_device> device(new (std::nothrow) hid_device);
    if (!device || !device->binding.Acquire()) return nullptr;
    // Manual reset: a wait never consumes the completion that a later wait
    // or GetOverlappedResult needs; it is reset when the read is collected.
    device->readEvent.Reset(Api().CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!device->readEvent) return nullptr;
    device->readOverlapped.hEvent = device->readEvent.Get();
    device->writeEvent.Reset(Api().CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!device->writeEvent) return nullptr;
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
    device->readBuffer.reset(new (std::nothrow) unsigned char[device->inputReportLength ? device->inputReportLength : 1]);
    if (!device->readBuffer) return nullptr;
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
    DWORD written = 0;
    auto start = [bytes, size](HANDLE handle, OVERLAPPED* overlapped) {
        return Api().WriteFile(handle, bytes, static_cast<DWORD>(size), nullptr, overlapped) != FALSE;
    };
    if (!hid::RunOutputOperation(device, start, &written)) return -1;
    DiagTraceBytes(bytes, size, "hid_write %p", static_cast<void*>(device));
    return static_cast<int>(written);
}

int QMHOST_CALL hid_read_timeout(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
    using namespace qm;
    HANDLE handle = device->deviceHandle.Get();
    OVERLAPPED& overlapped = device->readOverlapped;
    DWORD began = 0;
    for (int attempt = 0;; ++attempt) {
        if (!device->readPending) {
            device->readPending = true;
            memset(device->readBuffer.get(), 0, device->inputReportLength);
            Api().ResetEvent(overlapped.hEvent);
            if (!Api().ReadFile(handle, device->readBuffer.get(), device->inputReportLength, nullptr, &overlapped)) {
                DWORD error = GetLastError();
                if (error != ERROR_IO_PENDING) {
                    Api().CancelIo(handle);
                    device->readPending = false;
                    hid::RecordError(device, error);
                    return -1;
                }
            }
        }
        if (milliseconds >= 0) {
            DWORD limit = static_cast<DWORD>(milliseconds);
            if (attempt == 0 && milliseconds > 0) began = Api().GetTickCount();
            if (attempt > 0 && milliseconds > 0) {
                DWORD spent = Api().GetTickCount() - began;
                limit = spent < limit ? limit - spent : 0;
            }
            if (Api().WaitForSingleObject(overlapped.hEvent, limit) != WAIT_OBJECT_0) return 0;
        }

        DWORD bytesRead = 0;
        BOOL ok = Api().GetOverlappedResult(handle, &overlapped, &bytesRead, TRUE);
        DWORD error = ok ? 0 : GetLastError();
        if (!ok && !hid::Completed(overlapped)) {
            // The read would go on writing into the buffer; end it first, and
            // if that cannot be seen, leave it to the next call or the close.
            hid::CancelOperation(handle, &overlapped);
            if (!hid::WaitForReadEnd(overlapped)) {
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
        const unsigned char* report = device->readBuffer.get();
        size_t available = bytesRead;
        if (report[0] == 0) {
            // An unnumbered report: the 0 the driver put in front is not the caller's.
            ++report;
            --available;
        }
        size_t copied = available < length ? available : length;
        if (copied) memcpy(data, report, copied);
        DiagTraceBytes(device->readBuffer.get(), bytesRead, "hid_read %p", static_cast<void*>(device));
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
    // end. The report goes in both buffers: the class driver takes it from
    // the input buffer, and a direct-I/O output buffer only reads it.
    DWORD sent = 0;
    auto start = [data, length](HANDLE handle, OVERLAPPED* overlapped) {
        DWORD unused = 0;
        void* report = const_cast<unsigned char*>(data);
        return Api().DeviceIoControl(handle, hid::kIoctlHidSetFeature, report, static_cast<DWORD>(length), report,
                                     static_cast<DWORD>(length), &unused, overlapped) != FALSE;
    };
    if (!hid::RunOutputOperation(device, start, &sent)) return -1;
    qm::DiagTraceBytes(data, length, "hid_send_feature_report %p", static_cast<void*>(device));
    return static_cast<int>(length);
}

int QMHOST_CALL hid_get_feature_report(hid_device* device, unsigned char* data, size_t length) {
    using namespace qm;
    if (!hid::LengthFits(device, length)) return -1;
    DWORD received = 0;
    auto start = [data, length](HANDLE handle, OVERLAPPED* overlapped) {
        DWORD unused = 0;
        return Api().DeviceIoControl(handle, hid::kIoctlHidGetFeature, data, static_cast<DWORD>(length), data,
                                     static_cast<DWORD>(length), &unused, overlapped) != FALSE;
    };
    if (!hid::RunOutputOperation(device, start, &received)) return -1;
    DiagTraceBytes(data, received + 1, "hid_get_feature_report %p", static_cast<void*>(device));
    // The system's count leaves out the report-number byte.
    return static_cast<int>(received + 1);
}

void QMHOST_CALL hid_close(hid_device* device) {
    using namespace qm;
    if (!device) return;
    DiagTrace("hid_close %p", static_cast<void*>(device));
    if (device->readPending) {
        OVERLAPPED& overlapped = device->readOverlapped;
        hid::CancelOperation(device->deviceHandle.Get(), &overlapped);
        // Closing the handle also ends a read that CancelIo could not reach.
        device->deviceHandle.Reset();
        if (!hid::WaitForReadEnd(overlapped)) {
            // The system might still write the read's status and report:
            // everything is released but the record and its read buffer.
            device->readBuffer.release();
            device->~hid_device_();
            return;
        }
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
    return static_cast<const wchar_t*>(device->lastError);
}

}  // extern "C"
