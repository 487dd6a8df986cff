#include "support/trace.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "support/owners.h"
#include "support/platform.h"

CLocalTrace g_localTrace;

namespace qm {

const char kTraceFileName[] = "qmhost.log";

const char* TraceTag(int level) {
    switch (level) {
        case TraceDebug: return "[DEBUG]";
        case TraceInfo: return "[INFO]";
        case TraceWarning: return "[WARNING]";
        case TraceError: return "[ERROR]";
        default: return " ";
    }
}

size_t FormatTraceLine(const struct tm& localTime, int level, const char* text, char (&line)[kTraceLineSize]) {
    char stamp[kTraceStampSize];
    if (strftime(stamp, sizeof(stamp), "%Y-%m-%d %I:%M:%S", &localTime) == 0) stamp[0] = '\0';

    // Room for everything but the line end and the terminator.
    const size_t room = kTraceLineSize - 2;
    size_t length = 0;
    auto append = [&](const char* part, size_t size) {
        size_t n = size < room - length ? size : room - length;
        memcpy(line + length, part, n);
        length += n;
    };
    append(stamp, strlen(stamp));
    append("\t", 1);
    const char* tag = TraceTag(level);
    append(tag, strlen(tag));
    append("\t", 1);
    append(text, strnlen(text, room));
    line[length++] = '\n';
    line[length] = '\0';
    return length;
}

}  // namespace qm

int CLocalTrace::Trace(unsigned long, int level, const char* text, unsigned long) {
    time_t now = time(nullptr);
    struct tm local;
    // localtime_s fills the caller's record: no buffer shared between threads.
    if (localtime_s(&local, &now) != 0) memset(&local, 0, sizeof(local));
    char line[qm::kTraceLineSize];
    size_t length = qm::FormatTraceLine(local, level, text, line);

    char path[qm::kTracePathSize];
    DWORD directory = qm::Api().GetTempPathA(sizeof(path), path);
    if (directory == 0 || directory + sizeof(qm::kTraceFileName) > sizeof(path)) return 0;
    memcpy(path + directory, qm::kTraceFileName, sizeof(qm::kTraceFileName));

    // One line at a time: the file's own append is not atomic everywhere
    // (Wine loses lines), so concurrent calls would mix or drop lines.
    static qm::CriticalSection fileLock;
    qm::ScopedLock hold(fileLock);
    FILE* file = fopen(path, "a");
    if (!file) return 0;
    fwrite(line, 1, length, file);
    return fclose(file);
}
