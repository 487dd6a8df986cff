// A complete qmhost client in the Visual C++ ABI: loads qmhost.dll, picks the
// stack for the user's speakerphone (the supported-device list, else the
// family of its vendor, else the standard telephony stack), names the audio
// device so that the stack takes that very device among several, and drives
// one call while printing what the device reports.
//
// usage: example_client.exe [AUDIO DEVICE NAME]   (default "Jabra SPEAK 810")
//
// The name is the audio endpoint's friendly name as the client shows it
// (an IMMDevice id works too), e.g. "Speakerphone (Jabra SPEAK 810)".
//
// Built here with clang --target=i686-pc-windows-msvc and lld-link, without
// the Windows SDK: the few declarations below stand in for <windows.h> and
// <stdio.h>, and printf comes from msvcrt.dll.
#include "qmhost/qmhost.h"

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) wchar_t* __stdcall GetCommandLineW();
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

// The command line after the program's name, without quotes, as UTF-16
// (HostItemAudioDevice takes UTF-16: an endpoint's name may be in any
// script).
const wchar_t* Argument() {
    static wchar_t name[1024];
    const wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line && (quoted || *line != L' '); ++line) {
        if (*line == L'"') quoted = !quoted;
    }
    while (*line == L' ') ++line;
    unsigned n = 0;
    for (; *line && n + 1 < sizeof(name) / sizeof(name[0]); ++line) {
        if (*line != L'"') name[n++] = *line;
    }
    name[n] = 0;
    return n ? name : L"Jabra SPEAK 810";
}

// The name for printing and for the ASCII lists: other characters as '?'.
const char* Narrow(const wchar_t* text) {
    static char out[1024];
    unsigned n = 0;
    for (; text[n] && n + 1 < sizeof(out); ++n) out[n] = text[n] < 128 ? static_cast<char>(text[n]) : '?';
    out[n] = 0;
    return out;
}

// A device the supported-device list does not name (a Jabra SPEAK 510, any
// headset with the standard telephony controls): its vendor's family stack,
// which drives the family's devices by the layout they declare, else the
// telephony stack, which drives any vendor's device by the standard usages.
const char* StackByVendor(const char* name) {
    if (strstr(name, "Jabra")) return kStackIdJabra;
    if (strstr(name, "Logi")) return kStackIdLogitech;
    if (strstr(name, "Revolabs")) return kStackIdRevolabs;
    return kStackIdTelephony;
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
    const wchar_t* audioDevice = Argument();
    const char* deviceName = Narrow(audioDevice);
    SupportHidDevice* list = nullptr;
    int count = 0;
    supported(&list, &count);
    const char* stackId = nullptr;
    for (int i = 0; i < count && !stackId; ++i) {
        if (strstr(deviceName, list[i].deviceName)) stackId = list[i].stackId;
    }
    if (!stackId) {
        stackId = StackByVendor(deviceName);
        printf("client: \"%s\" is not in the supported-device list: the %s stack\n", deviceName,
               stackId == kStackIdTelephony ? "standard telephony" : "vendor's family");
    }

    Client client;  // outlives the host object
    IQMHost* host = create(&client);
    if (!host) {
        FreeLibrary(dll);
        return 1;
    }
    client.host = host;
    // The device to take among several of the family: the one of this audio
    // device (its container, else its product string in the name). Given
    // before SelectStack, it applies to the start's own choice.
    host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(audioDevice));
    printf("client: \"%s\" takes stack %s: %s (thread %lu)\n", deviceName, stackId,
           host->SelectStack(stackId) ? "started" : "not started", GetCurrentThreadId());
    // No callback tells of the device found at SelectStack: ask.
    unsigned char present = 0, chosen = 0;
    host->Query(HostItemDevice, &present);
    host->Query(HostItemAudioDevice, &chosen);
    if (chosen) printf("client: uses the device of \"%s\"\n", deviceName);
    else if (present) printf("client: uses a device of the family; none matches \"%s\"\n", deviceName);
    else printf("client: no device of the family is present yet; the stack takes one when it comes\n");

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
