// qmhostctl's text: UTF-8 inside the tool; to a console as UTF-16 (the
// console shows every character whatever its code page), to a pipe or a file
// as UTF-8. Whole lines from any thread.
#ifndef QMHOSTCTL_TEXT_H
#define QMHOSTCTL_TEXT_H

#include <string>

std::string Utf8(const wchar_t* text);
std::wstring Wide(const char* utf8);

// printf-style to standard output (or, with toError, standard error).
void Print(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
void PrintError(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

#endif  // QMHOSTCTL_TEXT_H
