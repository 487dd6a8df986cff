// The diagnostic trace, for support: what the library saw and did, one line
// each (local time, thread, text). Off unless the environment variable
// QMHOST_TRACE is set: "1" appends to qmhost.log in the temporary directory,
// any other value but "0" to the file it names (a relative path in the
// temporary directory). The setting is read once per process, at the first
// trace point reached. A file that cannot be written, and a name that is not
// a plain file (a link, a reparse point, a hard link, a device, a pipe), is
// ignored; a file that reaches kDiagTraceSizeLimit becomes <name>.old (the
// earlier one goes) and the trace starts afresh. Off, a trace point costs
// one load and one compare.
#ifndef QMHOST_SUPPORT_DIAG_TRACE_H
#define QMHOST_SUPPORT_DIAG_TRACE_H

#include <stddef.h>
#include <stdio.h>

#define QMHOST_TRACE_FORMAT(string, first) __attribute__((format(__MINGW_PRINTF_FORMAT, string, first)))

namespace qm {

const size_t kDiagTraceSizeLimit = 4 * 1024 * 1024;
extern const char kDiagTraceVariable[];  // "QMHOST_TRACE"

bool DiagTraceOn();

// One line, printf-style, without its line end.
void DiagTrace(const char* format, ...) QMHOST_TRACE_FORMAT(1, 2);
// The line, then the length and the bytes in hexadecimal: "<text>: 3 bytes 02 01 00".
void DiagTraceBytes(const void* data, size_t length, const char* format, ...) QMHOST_TRACE_FORMAT(3, 4);
// A failed platform call: the line, then the error code and the system's
// message for it: "<text>: error 2 (The system cannot find the file specified.)".
void DiagTraceError(unsigned long error, const char* format, ...) QMHOST_TRACE_FORMAT(2, 3);

// A program that links the library's code (qmhostctl watch) sees every
// line as it is written, on the tracing thread, with the trace's lock held:
// the observer must not call the library. The trace points are on while an
// observer is set, whatever QMHOST_TRACE says; the file is written only when
// it says so. The text's first `prefix` characters are the time and thread.
typedef void (*DiagTraceObserver)(void* context, const char* line, size_t prefix);
void SetDiagTraceObserver(DiagTraceObserver observer, void* context);

// Tests only, while no other thread traces: reads QMHOST_TRACE again as at
// first use, with another size limit.
void DiagTraceRestart(size_t sizeLimit = kDiagTraceSizeLimit);

}  // namespace qm

#endif  // QMHOST_SUPPORT_DIAG_TRACE_H
