// A complete qmhost client in the Visual C++ ABI: loads qmhost.dll, picks the
// stack for the user's speakerphone from the supported-device list, and
// drives one call while printing what the device reports.
//
// usage: example_client.exe [AUDIO DEVICE NAME]   (default "Jabra SPEAK 810")
//
// Built here with clang --target=i686-pc-windows-msvc and lld-link, without
// the Windows SDK: the few declarations below stand in for <windows.h> and
// <stdio.h>, and printf comes from msvcrt.dll.
#include "qmhost/qmhost.h"

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) unsigned long __stdcall GetCurrentThreadId();
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) int __cdecl printf(const char* format, ...);
__declspec(dllimport) char* __cdecl strstr(const char* text, const char* part);
int __cdecl _purecall() {
    ExitProcess(3);
    return 0;
}
}

namespace {

// The device's buttons arrive here on the library's reader thread, with no
// library lock held (qmhost.h's callback rules): Control, Query and IsReady
// are allowed there, and so are SelectStack and DestroyQMHost of this host.
// Not allowed: waiting for another thread that is itself inside SelectStack
// or DestroyQMHost on this host.
class Client : public IQMHostCallback {
public:
    IQMHost* host = nullptr;
    volatile long answered = 0;

    void OnCallAction(int action, int) override {
        printf("  device: %s (thread %lu)\n", action == HostActionAnswer ? "answer" : "hang up",
               GetCurrentThreadId());
        if (action == HostActionAnswer) {
            // Connect the call, then tell the device it is active: Control is
            // allowed inside a callback.
            const unsigned char active = HostCallActive;
            host->Control(HostItemCallState, &active);
            answered = 1;
        }
    }

    void OnStatusChanged(int item, const unsigned char* value) override {
        // value is valid only during this call: copy what you need.
        if (item == HostItemMute) printf("  device: microphone %s\n", *value ? "muted" : "live");
    }
};

// The command line after the program's name, without quotes.
const char* Argument() {
    static char name[256];
    const char* line = GetCommandLineA();
    bool quoted = false;
    for (; *line && (quoted || *line != ' '); ++line) {
        if (*line == '"') quoted = !quoted;
    }
    while (*line == ' ') ++line;
    unsigned n = 0;
    for (; *line && n + 1 < sizeof(name); ++line) {
        if (*line != '"') name[n++] = *line;
    }
    name[n] = 0;
    return n ? name : "Jabra SPEAK 810";
}

void Send(IQMHost* host, int item, unsigned char value, const char* what) {
    printf("client: %s\n", what);
    host->Control(item, &value);
}

int Run() {
    void* dll = LoadLibraryA("qmhost.dll");
    if (!dll) {
        printf("cannot load qmhost.dll\n");
        return 1;
    }
    PFN_CreateQMHost create = reinterpret_cast<PFN_CreateQMHost>(GetProcAddress(dll, "CreateQMHost"));
    PFN_DestroyQMHost destroy = reinterpret_cast<PFN_DestroyQMHost>(GetProcAddress(dll, "DestroyQMHost"));
    PFN_QMHost_GetSupportHidDeviceList supported =
        reinterpret_cast<PFN_QMHost_GetSupportHidDeviceList>(GetProcAddress(dll, "QMHost_GetSupportHidDeviceList"));
    if (!create || !destroy || !supported) {
        printf("qmhost.dll lacks its exports\n");
        FreeLibrary(dll);
        return 1;
    }

    // The list names devices by a part of their audio device name.
    const char* deviceName = Argument();
    SupportHidDevice* list = nullptr;
    int count = 0;
    supported(&list, &count);
    const char* stackId = nullptr;
    for (int i = 0; i < count && !stackId; ++i) {
        if (strstr(deviceName, list[i].deviceName)) stackId = list[i].stackId;
    }
    if (!stackId) {
        printf("\"%s\" is not a supported device\n", deviceName);
        FreeLibrary(dll);
        return 1;
    }

    Client client;  // outlives the host object
    IQMHost* host = create(&client);
    if (!host) {
        FreeLibrary(dll);
        return 1;
    }
    client.host = host;
    printf("client: \"%s\" takes stack %s: %s (thread %lu)\n", deviceName, stackId,
           host->SelectStack(stackId) ? "started" : "not started", GetCurrentThreadId());

    Send(host, HostItemCallState, HostCallRinging, "an incoming call rings");
    for (int i = 0; i < 30 && !client.answered; ++i) Sleep(100);  // the user may answer on the device
    if (!client.answered) Send(host, HostItemCallState, HostCallActive, "answered in the client");
    Send(host, HostItemMute, 1, "microphone muted in the client");
    unsigned char muted = 0;
    if (host->Query(HostItemMute, &muted)) printf("client: the stack's mute state is %s\n", muted ? "muted" : "live");
    Send(host, HostItemMute, 0, "microphone live again");
    Send(host, HostItemCallState, HostCallIdle, "the call ended");

    destroy(host);  // never delete: no callback comes after this returns
    FreeLibrary(dll);
    printf("client: done\n");
    return 0;
}

}  // namespace

extern "C" void __cdecl start() { ExitProcess(static_cast<unsigned>(Run())); }
