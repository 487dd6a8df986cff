/*
 * Converts text between UTF-8 and UTF-16 and prints formatted UTF-8 to standard output or standard
 * error. Print and PrintError differ only in the stream they hand to Write, which formats the
 * whole text first and then puts it out under one lock, so that calls from several threads do not
 * mix. For a console the text passes through Wide; for a pipe or a file it stays UTF-8.
 */
#include "text.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

namespace {

CRITICAL_SECTION* Lock() {
    static CRITICAL_SECTION lock;
    static bool made = (InitializeCriticalSection(&lock), true);
    (void)made;
    return &lock;
}

void Write(DWORD which, FILE* stream, const char* format, va_list arguments) {
    va_list copy;
    // Measuring uses up an argument list, so it runs on a copy and leaves the original for the
    // real formatting.
    va_copy(copy, arguments);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, arguments);
    text.resize(static_cast<size_t>(n));
    EnterCriticalSection(Lock());
    HANDLE handle = GetStdHandle(which);
    DWORD mode;
    if (handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // Text still waiting in the C stream must come out before the direct console write.
        fflush(stream);
        std::wstring wide = Wide(text.c_str());
        DWORD written;
        WriteConsoleW(handle, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        fwrite(text.data(), 1, text.size(), stream);
        fflush(stream);
    }
    LeaveCriticalSection(Lock());
}

}  // namespace

std::string Utf8(const wchar_t* text) {
    if (!text) return std::string();
    // Length -1 includes the terminator: "é" gives 3, and the resize below leaves 2.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return "(not convertible)";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::wstring Wide(const char* utf8) {
    if (!utf8) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

void Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Write(STD_OUTPUT_HANDLE, stdout, format, arguments);
    va_end(arguments);
}

void PrintError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Write(STD_ERROR_HANDLE, stderr, format, arguments);
    va_end(arguments);
}
