// A Visual C++-ABI program linked against qmhost.lib (no C runtime): the
// import library must resolve the exports' decorated names to the DLL's
// undecorated ones.
#include "qmhost/qmhost.h"

extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

// The compiler fills the vtable slots of pure virtual functions with _purecall, which the C
// runtime normally supplies, so this program has to define it. ExitProcess does not return; the
// return statement only satisfies the signature.
int __cdecl _purecall() {
    ExitProcess(3);
    return 0;
}
}

namespace {

class Callback : public IQMHostCallback {
public:
    void OnCallAction(int, int) override {}
    void OnStatusChanged(int, const unsigned char*) override {}
};

void Say(const char* text) {
    // Counted by hand, as there is no strlen without the runtime.
    unsigned long n = 0, written = 0;
    while (text[n]) ++n;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, n, &written, nullptr);
}

unsigned Run() {
    unsigned failures = 0;
    SupportHidDevice* list = nullptr;
    int count = 0;
    QMHost_GetSupportHidDeviceList(&list, &count);
    if (!list || count != 5) ++failures, Say("FAIL: five supported devices\n");
    // Neither 0 nor 1, so a call that leaves the byte untouched fails the check.
    unsigned char aec = 0x55;
    QMHost_GetRecommendAecOption("Revolabs", nullptr, &aec);
    if (aec != 1) ++failures, Say("FAIL: a null second name gives 1\n");

    Callback callback;
    IQMHost* host = CreateQMHost(&callback);
    if (!host) ++failures, Say("FAIL: CreateQMHost gives a host\n");
    if (host && host->IsReady()) ++failures, Say("FAIL: no stack before a selection\n");
    DestroyQMHost(host);
    Say(failures ? "vc consumer: failed\n" : "vc consumer: ok\n");
    return failures;
}

}  // namespace

// The entry point itself: no runtime calls it, so it has to end the process and turn the failure
// count into exit code 0 or 1.
extern "C" void __cdecl start() { ExitProcess(Run() ? 1 : 0); }
