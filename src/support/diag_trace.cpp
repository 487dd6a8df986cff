#include "support/diag_trace.h"

#include <windows.h>

#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "qmhost/version.h"
#include "support/owners.h"
#include "support/platform.h"

namespace qm {

const char kDiagTraceVariable[] = "QMHOST_TRACE";

namespace {

const char kDefaultFileName[] = "qmhost.log";
const size_t kLineSize = 1024;
const size_t kMessageSize = 256;
// A longer report is shown up to here and marked as cut.
const size_t kShownBytes = 96;

enum Mode { kUnread, kOff, kOn };
// Constant-initialised, so that loading the library runs nothing.
std::atomic<int> g_mode{kUnread};
// Set and read under the sink's lock; the flag alone outside it.
std::atomic<bool> g_observed{false};
DiagTraceObserver g_observer = nullptr;
void* g_observerContext = nullptr;

// Built at first use. Its lock orders the setting's first read and the lines
// of concurrent threads; it is taken last, after any lock of the caller.
struct Sink {
    CriticalSection lock;
    char path[MAX_PATH] = {};
    size_t limit = kDiagTraceSizeLimit;
};

Sink& TheSink() {
    static Sink sink;
    return sink;
}

// The file, through the trace's own platform calls (never the device ones, so
// that a simulated bus sees none of it). Opened to append: append-only
// access, whose every write goes to the end even with other processes
// appending too. The name is never followed: a link, a reparse point, a
// second name of another file (a hard link), a folder, a device or a pipe
// is not written (in a shared temporary folder the name may have been put
// there to point at someone else's file).
class TraceFile {
public:
    explicit TraceFile(const char* path)
        : m_handle(Api().trace.CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {
        if (Open() && !PlainFile()) Close();
    }
    ~TraceFile() { Close(); }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    bool Open() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    void Close() {
        if (Open()) Api().trace.CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
    bool Size(unsigned long long* size) const {
        LARGE_INTEGER value;
        if (!Api().trace.GetFileSizeEx(m_handle, &value)) return false;
        *size = static_cast<unsigned long long>(value.QuadPart);
        return true;
    }
    void Write(const char* text, size_t length) const {
        DWORD written = 0;
        Api().trace.WriteFile(m_handle, text, static_cast<DWORD>(length), &written, nullptr);
    }

private:
    bool PlainFile() const {
        if (Api().trace.GetFileType(m_handle) != FILE_TYPE_DISK) return false;
        BY_HANDLE_FILE_INFORMATION info;
        if (!Api().trace.GetFileInformationByHandle(m_handle, &info)) return false;
        const DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
        return (info.dwFileAttributes & kNotPlain) == 0 && info.nNumberOfLinks == 1;
    }

    HANDLE m_handle;
};

const char kOldSuffix[] = ".old";

// A path the trace may use: <name>.old must fit too.
bool Fits(size_t length) { return length + sizeof(kOldSuffix) <= MAX_PATH; }

// "X:\..." or "\\...": anything else would depend on the current folder,
// which the client's process may change at any time.
bool Absolute(const char* path) {
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (separator(path[0]) && separator(path[1])) return true;
    return path[0] && path[1] == ':' && separator(path[2]);
}

// The setting, under the sink's lock. QMHOST_TRACE unset, empty or "0" is off;
// "1" is kDefaultFileName and any other relative path that path, both in the
// temporary folder. A path too long for the buffer (with room for the old
// file's name) is a file that cannot be written: off.
int ReadSetting(Sink& sink) {
    char value[MAX_PATH];
    DWORD length = Api().trace.GetEnvironmentVariableA(kDiagTraceVariable, value, sizeof(value));
    if (length == 0 || length >= sizeof(value) || strcmp(value, "0") == 0) return kOff;
    if (Absolute(value)) {
        if (!Fits(length)) return kOff;
        memcpy(sink.path, value, length + 1);
        return kOn;
    }
    const char* name = strcmp(value, "1") == 0 ? kDefaultFileName : value;
    const size_t nameLength = strlen(name);
    DWORD directory = Api().trace.GetTempPathA(sizeof(sink.path), sink.path);
    if (directory == 0 || directory >= sizeof(sink.path) || !Fits(directory + nameLength)) return kOff;
    memcpy(sink.path + directory, name, nameLength + 1);
    return kOn;
}

void WriteLine(Sink& sink, const char* line, size_t length) {
    unsigned long long size = 0;
    {
        TraceFile file(sink.path);
        if (!file.Open()) return;  // cannot be written: this line is lost, and nothing else happens
        if (!file.Size(&size) || size + length <= sink.limit) {
            file.Write(line, length);
            return;
        }
    }
    // Full: it becomes <name>.old (the one before goes) and the trace starts
    // afresh under the name, with a line that says so. Another process may
    // have done so already; a file still full after all takes no line.
    char old[MAX_PATH];
    snprintf(old, sizeof(old), "%s%s", sink.path, kOldSuffix);
    const bool moved = Api().trace.MoveFileExA(sink.path, old, MOVEFILE_REPLACE_EXISTING) != FALSE;
    TraceFile fresh(sink.path);
    unsigned long long freshSize = 0;
    if (!fresh.Open() || !fresh.Size(&freshSize)) return;
    char cut[MAX_PATH + 128];
    int n = moved ? snprintf(cut, sizeof(cut), "(trace cut at %llu bytes and started afresh; the lines before are in %s)\r\n",
                             size, old)
                  : 0;
    size_t cutLength = n > 0 ? (static_cast<size_t>(n) < sizeof(cut) ? static_cast<size_t>(n) : sizeof(cut) - 1) : 0;
    if (freshSize + cutLength + length > sink.limit) return;
    if (cutLength) fresh.Write(cut, cutLength);
    fresh.Write(line, length);
}

// Appends to line[*length] within kLineSize - 3 (room for "\r\n" and the terminator).
void Append(char* line, size_t* length, const char* format, va_list arguments) {
    const size_t room = kLineSize - 3;
    if (*length >= room) return;
    int n = vsnprintf(line + *length, room - *length + 1, format, arguments);
    if (n < 0) return;
    *length += static_cast<size_t>(n) < room - *length ? static_cast<size_t>(n) : room - *length;
}

void AppendText(char* line, size_t* length, const char* format, ...) QMHOST_TRACE_FORMAT(3, 4);
void AppendText(char* line, size_t* length, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Append(line, length, format, arguments);
    va_end(arguments);
}

// Time and thread, then the caller's text.
thread_local size_t t_prefix = 0;
size_t Begin(char* line, const char* format, va_list arguments) {
    SYSTEMTIME t;
    Api().trace.GetLocalTime(&t);
    size_t length = 0;
    AppendText(line, &length, "%04u-%02u-%02u %02u:%02u:%02u.%03u [thread %lu] ", t.wYear, t.wMonth, t.wDay,
               t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, Api().trace.GetCurrentThreadId());
    t_prefix = length;
    Append(line, &length, format, arguments);
    return length;
}

size_t BeginText(char* line, const char* format, ...) QMHOST_TRACE_FORMAT(2, 3);
size_t BeginText(char* line, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    size_t length = Begin(line, format, arguments);
    va_end(arguments);
    return length;
}

void Finish(char* line, size_t length) {
    line[length++] = '\r';
    line[length++] = '\n';
    line[length] = '\0';
    Sink& sink = TheSink();
    ScopedLock hold(sink.lock);
    if (g_mode.load(std::memory_order_relaxed) == kOn) WriteLine(sink, line, length);
    if (g_observer) {
        line[length - 2] = '\0';
        g_observer(g_observerContext, line, t_prefix);
    }
}

// Keeps the thread's last error across a trace point: trace points sit
// between a failing call and the code that reads its error.
class KeepLastError {
public:
    KeepLastError() : m_error(GetLastError()) {}
    ~KeepLastError() { SetLastError(m_error); }

private:
    DWORD m_error;
};

// The first line of each process, which tells processes sharing a file apart.
void TraceStart() {
    char line[kLineSize];
    size_t length = BeginText(line, "trace on: qmhost %s, process %lu", QMHOST_VERSION_STRING,
                              Api().trace.GetCurrentProcessId());
    Finish(line, length);
}

int ReadMode() {
    KeepLastError keep;
    int mode;
    {
        Sink& sink = TheSink();
        ScopedLock hold(sink.lock);
        mode = g_mode.load(std::memory_order_relaxed);
        if (mode != kUnread) return mode;
        mode = ReadSetting(sink);
        g_mode.store(mode, std::memory_order_release);
    }
    if (mode == kOn) TraceStart();
    return mode;
}

}  // namespace

bool DiagTraceOn() {
    int mode = g_mode.load(std::memory_order_acquire);
    if (mode == kUnread) mode = ReadMode();
    return mode == kOn || g_observed.load(std::memory_order_relaxed);
}

void SetDiagTraceObserver(DiagTraceObserver observer, void* context) {
    DiagTraceOn();  // the file's setting is read first, as without an observer
    Sink& sink = TheSink();
    ScopedLock hold(sink.lock);
    g_observer = observer;
    g_observerContext = context;
    g_observed.store(observer != nullptr, std::memory_order_relaxed);
}

void DiagTrace(const char* format, ...) {
    if (!DiagTraceOn()) return;
    KeepLastError keep;
    char line[kLineSize];
    va_list arguments;
    va_start(arguments, format);
    size_t length = Begin(line, format, arguments);
    va_end(arguments);
    Finish(line, length);
}

void DiagTraceBytes(const void* data, size_t length, const char* format, ...) {
    if (!DiagTraceOn()) return;
    KeepLastError keep;
    char line[kLineSize];
    va_list arguments;
    va_start(arguments, format);
    size_t used = Begin(line, format, arguments);
    va_end(arguments);
    AppendText(line, &used, ": %zu bytes", length);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    size_t shown = length < kShownBytes ? length : kShownBytes;
    for (size_t i = 0; i < shown && bytes; ++i) AppendText(line, &used, " %02X", bytes[i]);
    if (shown < length) AppendText(line, &used, " ...");
    Finish(line, used);
}

void DiagTraceError(unsigned long error, const char* format, ...) {
    if (!DiagTraceOn()) return;
    KeepLastError keep;
    char line[kLineSize];
    va_list arguments;
    va_start(arguments, format);
    size_t used = Begin(line, format, arguments);
    va_end(arguments);
    char message[kMessageSize];
    DWORD n = Api().trace.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                         MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), message, sizeof(message), nullptr);
    // The system's text ends in a line end; the line keeps its own.
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r' || message[n - 1] == ' ')) --n;
    message[n < sizeof(message) ? n : sizeof(message) - 1] = '\0';
    // HRESULTs read best in hexadecimal, Win32 codes in decimal.
    AppendText(line, &used, error > 0xFFFF ? ": error 0x%08lX" : ": error %lu", error);
    AppendText(line, &used, " (%s)", n > 0 ? message : "no system message");
    Finish(line, used);
}

void DiagTraceRestart(size_t sizeLimit) {
    Sink& sink = TheSink();
    ScopedLock hold(sink.lock);
    sink.limit = sizeLimit;
    sink.path[0] = '\0';
    g_mode.store(kUnread, std::memory_order_release);
}

}  // namespace qm
