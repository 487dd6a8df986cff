// The trace sink: one time-stamped line per call, appended to "qmhost.log"
// in the temporary directory. No component of the library calls it.
#ifndef QMHOST_SUPPORT_TRACE_H
#define QMHOST_SUPPORT_TRACE_H

#include <stddef.h>
#include <time.h>

enum TraceLevel {
    TraceDebug = 1,
    TraceInfo = 2,
    TraceWarning = 4,
    TraceError = 8,
};

class ITraceObserver {
public:
    // One line per call; calls from several threads are written one after the
    // other. context: a 32-bit value ahead of the level (a caller's own tag);
    // level: one TraceLevel bit; text: NUL-terminated narrow message;
    // reserved: a 32-bit value after the text. CLocalTrace ignores context
    // and reserved. Returns 0 when the line was written and the file closed,
    // also 0 when the file cannot be opened; non-zero when closing failed.
    virtual int Trace(unsigned long context, int level, const char* text, unsigned long reserved) = 0;

protected:
    ~ITraceObserver() {}
};

class CLocalTrace : public ITraceObserver {
public:
    constexpr CLocalTrace() {}
    int Trace(unsigned long context, int level, const char* text, unsigned long reserved) override;
};

// The one instance; constant-initialised, so loading the library runs nothing.
extern CLocalTrace g_localTrace;

namespace qm {

const size_t kTraceLineSize = 2048;  // terminator included
const size_t kTraceStampSize = 80;
const size_t kTracePathSize = 260;
extern const char kTraceFileName[];  // "qmhost.log"

// The tag written for a level: one space for a value that is no level.
const char* TraceTag(int level);
// "stamp\ttag\ttext\n" into line; a text too long is cut so that the line
// still ends with its line end. Returns the length without the terminator.
size_t FormatTraceLine(const struct tm& localTime, int level, const char* text, char (&line)[kTraceLineSize]);

}  // namespace qm

#endif  // QMHOST_SUPPORT_TRACE_H
