// Just enough of a runtime for a client built in the Visual C++ ABI without a
// C runtime: the kernel32 entry points it needs, text output and a probe that
// calls a function the way a compiler would and measures what it popped.
#ifndef QMHOST_TESTS_CLIENT_MINI_RUNTIME_H
#define QMHOST_TESTS_CLIENT_MINI_RUNTIME_H

extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) unsigned long __stdcall GetLastError();
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
}

namespace mini {

inline unsigned Length(const char* s) {
    unsigned n = 0;
    while (s[n]) ++n;
    return n;
}

inline bool Equal(const char* a, const char* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

inline void Write(const char* s) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), s, Length(s), &written, nullptr);
}

inline void WriteNumber(long value) {
    char digits[16];
    int n = 0;
    unsigned long magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) digits[n++] = '-';
    char text[17];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = 0;
    Write(text);
}

inline void WriteHex(unsigned long value) {
    char text[11] = {'0', 'x'};
    for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
    text[10] = 0;
    Write(text);
}

// The command line split into words; quotes group, the program is word 0.
struct Arguments {
    static const int kMax = 16;
    char buffer[1024];
    const char* words[kMax];
    int count = 0;

    void Parse(const char* line) {
        unsigned out = 0;
        while (*line && count < kMax && out + 1 < sizeof(buffer)) {
            while (*line == ' ' || *line == '\t') ++line;
            if (!*line) break;
            words[count++] = buffer + out;
            bool quoted = false;
            while (*line && (quoted || (*line != ' ' && *line != '\t')) && out + 1 < sizeof(buffer)) {
                if (*line == '"') quoted = !quoted;
                else buffer[out++] = *line;
                ++line;
            }
            buffer[out++] = 0;
        }
    }
};

struct Probe {
    unsigned result;   // EAX after the call
    int popped;        // bytes of arguments the callee removed
    bool preserved;    // ESI and EDI as they were
};

}  // namespace mini

// Pushes argv[argc-1] .. argv[0], puts `self` in ECX and calls `fn`. A
// thiscall callee pops its arguments, a cdecl one leaves them: `popped` tells
// which convention the callee really follows, independent of any frame
// pointer the caller keeps.
extern "C" unsigned __cdecl ProbeCallRaw(const void* fn, void* self, int argc, const unsigned* argv,
                                         int* popped, unsigned* preserved);

__asm__(
    ".text\n"
    ".globl _ProbeCallRaw\n"
    "_ProbeCallRaw:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 16(%ebp), %ecx\n"
    "    movl 20(%ebp), %esi\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    pushl -4(%esi,%ecx,4)\n"
    "    decl %ecx\n"
    "    jmp 1b\n"
    "2:  movl %esp, %ebx\n"
    "    movl $0x5A5A5A5A, %esi\n"
    "    movl $0xA5A5A5A5, %edi\n"
    "    movl 12(%ebp), %ecx\n"
    "    call *8(%ebp)\n"
    "    movl %esp, %edx\n"
    "    subl %ebx, %edx\n"
    "    movl 24(%ebp), %ecx\n"
    "    movl %edx, (%ecx)\n"
    "    xorl %edx, %edx\n"
    "    cmpl $0x5A5A5A5A, %esi\n"
    "    jne 3f\n"
    "    cmpl $0xA5A5A5A5, %edi\n"
    "    jne 3f\n"
    "    incl %edx\n"
    "3:  movl 28(%ebp), %ecx\n"
    "    movl %edx, (%ecx)\n"
    "    leal -12(%ebp), %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");

namespace mini {

inline Probe ProbeCall(const void* fn, void* self, int argc, const unsigned* argv) {
    Probe probe;
    unsigned preserved = 0;
    probe.result = ProbeCallRaw(fn, self, argc, argv, &probe.popped, &preserved);
    probe.preserved = preserved != 0;
    return probe;
}

// Slot `slot` of the table of virtual operations of `object`.
inline const void* Slot(const void* object, int slot) {
    return (*static_cast<const void* const* const*>(object))[slot];
}

}  // namespace mini

// The compiler calls these for zero fills and copies of objects. Volatile
// stores keep it from turning the loops back into calls to themselves.
extern "C" void* __cdecl memset(void* target, int byte, unsigned size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(target);
    for (unsigned i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(byte);
    return target;
}

extern "C" void* __cdecl memcpy(void* target, const void* source, unsigned size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(target);
    const unsigned char* q = static_cast<const unsigned char*>(source);
    for (unsigned i = 0; i < size; ++i) p[i] = q[i];
    return target;
}

// The callback interface's own table names this for its pure slots; without a
// C runtime the client supplies it.
extern "C" int __cdecl _purecall() {
    mini::Write("FAIL: a pure virtual operation was called\n");
    ExitProcess(3);
    return 0;
}

#endif  // QMHOST_TESTS_CLIENT_MINI_RUNTIME_H
