// qmhostctl: loads qmhost.dll as a client does and shows what it answers.
#include <windows.h>

#include <shellapi.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qmhost/qmhost.h"
#include "qmhost/version.h"
#include "stacks/families.h"
#include "text.h"

int Endpoints();  // endpoints.cpp
int Devices(int argc, char** argv);  // devices.cpp
#include "watch.h"

namespace {

// Owns the loaded DLL, and its function pointers are valid only while it lives and after Load has
// returned true. It is passed by reference because a copy's destructor would free the module a
// second time.
struct Library {
    HMODULE module = nullptr;
    PFN_QMHost_GetSupportHidDeviceList getSupportHidDeviceList = nullptr;
    PFN_QMHost_GetRecommendAecOption getRecommendAecOption = nullptr;
    PFN_QMHost_NeedControlSpeakerVolume needControlSpeakerVolume = nullptr;
    PFN_QMHost_IsCaptureCardCamera isCaptureCardCamera = nullptr;

    ~Library() {
        if (module) FreeLibrary(module);
    }

    template <typename T>
    bool Bind(T& fn, const char* name) {
        // T is deduced from the field and the cast is unchecked, so the field's type must match
        // the signature of the export named.
        fn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (!fn) fprintf(stderr, "qmhostctl: qmhost.dll lacks %s\n", name);
        return fn != nullptr;
    }

    // qmhost.dll beside this program, as a client ships it.
    bool Load() {
        char path[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
        // When the module's path cannot be had, n is 0 and the unfilled buffer is not searched.
        char* slash = n ? strrchr(path, '\\') : nullptr;
        // sizeof counts the terminator, so the name needs 12 bytes. With MAX_PATH at 260, a last
        // backslash at offset 248 still fits and one at 249 does not.
        if (slash && static_cast<size_t>(slash - path) + sizeof("\\qmhost.dll") <= sizeof(path)) {
            strcpy(slash, "\\qmhost.dll");
            module = LoadLibraryA(path);
        }
        // Reached when the path did not fit or nothing loaded from it; the bare name leaves the
        // place to the system's DLL search order.
        if (!module) module = LoadLibraryA("qmhost.dll");
        if (!module) {
            fprintf(stderr, "qmhostctl: cannot load qmhost.dll (error %lu)\n", GetLastError());
            return false;
        }
        // Stops at the first export that is missing, so only that one is reported and the later
        // pointers stay null. The destructor still frees the module.
        return Bind(getSupportHidDeviceList, "QMHost_GetSupportHidDeviceList") &&
               Bind(getRecommendAecOption, "QMHost_GetRecommendAecOption") &&
               Bind(needControlSpeakerVolume, "QMHost_NeedControlSpeakerVolume") &&
               Bind(isCaptureCardCamera, "QMHost_IsCaptureCardCamera");
    }
};

// The family table is linked into this program, so a stack id that the DLL reports but the table
// lacks shows as "unknown".
const char* StackName(const char* id) {
    const QM::FamilyInfo* family = QM::FamilyOfStack(id);
    return family ? family->name : "unknown";
}

// Also gives the exit code: 0 for help that was asked for on standard output, 2 for any other
// stream.
int Usage(FILE* out) {
    // Written with fputs because the text holds %TEMP%, which a printf-style call would take for a
    // conversion.
    fputs("usage: qmhostctl COMMAND [ARGS]\n"
          "  advice                    the supported devices and the stack of each\n"
          "  aec NAME1 NAME2           the echo-cancellation option for two device names\n"
          "  speaker-volume NAME       whether the client should control NAME's volume\n"
          "  capture-card NAME         whether camera NAME is a capture card\n"
          "  endpoints                 the active capture endpoints, their mute, and the\n"
          "                            one a Revolabs mute acts on; then every active\n"
          "                            capture and render endpoint (id, name, container\n"
          "                            id) and the interface each stack would take for it\n"
          "  devices [--vid HEX] [--pid HEX]\n"
          "                            the HID interfaces (ids in hexadecimal, 0 is any)\n"
          "                            and the stack that would take each\n"
          "  watch [--simulate] [--trace] [--audio NAME-OR-ID]\n"
          "        jabra|logitech|revolabs|telephony [--product HEX]\n"
          "                            select the family's stack and drive a call from\n"
          "                            standard input (ring, active, idle, mute, unmute,\n"
          "                            query, quit), one command at a time, printing the\n"
          "                            device taken, every report written and read, what\n"
          "                            the stack made of each, and every callback;\n"
          "                            --simulate uses a simulated device (press answer|\n"
          "                            reject|hangup|mute, Jabra: no hangup; unplug, plug:\n"
          "                            it leaves the bus and comes back), --product picks\n"
          "                            its product id (Logitech 084C: the bitmask style),\n"
          "                            --audio names the client's audio device (an\n"
          "                            endpoint id or friendly name: HostItemAudioDevice),\n"
          "                            --trace writes the library's diagnostic trace\n"
          "                            (QMHOST_TRACE's file, or qmhost.log in %TEMP%)\n"
          "  --version                 the version (qmhost.dll ships with the same)\n"
          "  --help                    this text\n",
          out);
    return out == stdout ? 0 : 2;
}

// Returns the usage error code 2, so callers can return its result directly; 1 is kept for a DLL
// that does not load. The detail follows the message with nothing between, so the message brings
// its own space or colon.
int Fail(const char* message, const char* detail = "") {
    PrintError("qmhostctl: %s%s (see qmhostctl --help)\n", message, detail);
    return 2;
}

// Load must have succeeded. Count starts at 0, so a call that sets nothing prints an empty list.
// The entries are read while the DLL is loaded, and nothing here frees them.
int Advice(Library& lib) {
    SupportHidDevice* list = nullptr;
    int count = 0;
    lib.getSupportHidDeviceList(&list, &count);
    Print("%d supported devices:\n", count);
    for (int i = 0; i < count; ++i) {
        Print("  %-34s %-9s %s\n", list[i].deviceName, StackName(list[i].stackId), list[i].stackId);
    }
    return 0;
}

// The command line as UTF-16, handed on as UTF-8: the ANSI one would turn
// every character outside the code page into '?'.
struct Arguments {
    std::vector<std::string> text;
    std::vector<char*> pointers;

    Arguments() {
        int count = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
        // If the command line cannot be split, no text is added and Run sees a count of 0, which
        // it reports as a missing command.
        for (int i = 0; wide && i < count; ++i) text.push_back(Utf8(wide[i]));
        if (wide) LocalFree(wide);
        // Taken only once every string is in place: a growing vector moves its strings, and
        // pointers to short ones, which may be stored inside the string object, would go stale.
        for (std::string& t : text) pointers.push_back(&t[0]);
        // The closing null keeps argv's usual shape; Count leaves it out.
        pointers.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(text.size()); }
};

int Run(int argc, char** argv);

}  // namespace

// The parameters are ignored in favour of the UTF-16 command line. The Arguments object must
// outlive Run, which works on pointers into it.
int main(int, char**) {
    Arguments arguments;
    return Run(arguments.Count(), arguments.pointers.data());
}

namespace {

int Run(int argc, char** argv) {
    // The program's name counts as one, so 2 is the least with a command. This test has to come
    // before argv[1] is read.
    if (argc < 2) return Fail("no command");
    const char* command = argv[1];
    if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0) return Usage(stdout);
    if (strcmp(command, "--version") == 0) {
        if (argc > 2) return Fail("--version takes no argument: ", argv[2]);
        Print("qmhostctl %s\n", QMHOST_VERSION_STRING);
        return 0;
    }

    struct Command {
        const char* name;
        int args;
    };
    static const Command kCommands[] = {{"advice", 0},       {"aec", 2},       {"speaker-volume", 1},
                                        {"capture-card", 1}, {"endpoints", 0},
                                        {"devices", -1},     {"watch", -1}};  // -1: checked by the command
    const Command* found = nullptr;
    for (const Command& c : kCommands) {
        if (strcmp(command, c.name) == 0) found = &c;
    }
    if (!found) return Fail("unknown command ", command);
    // For "aec A B" argc is 4, and 4 - 2 matches the table's 2; "aec A" gives 1 and is refused.
    // The direct uses of argv[2] and argv[3] below rely on this check.
    if (found->args >= 0 && argc - 2 != found->args) return Fail("wrong number of arguments for ", command);

    // Skips the program's name and the command, so the callee's arguments start at index 0.
    if (strcmp(command, "devices") == 0) return Devices(argc - 2, argv + 2);
    if (strcmp(command, "endpoints") == 0) return Endpoints();  // the library's code, linked in
    // The library's code linked into this program, which sees its trace
    // (on the simulated bus with --simulate).
    if (strcmp(command, "watch") == 0) return Watch(argc - 2, argv + 2);

    // Only the commands not yet handled load the DLL. It is freed on every return from here on.
    Library lib;
    if (!lib.Load()) return 1;

    if (strcmp(command, "advice") == 0) return Advice(lib);
    if (strcmp(command, "aec") == 0) {
        // Preset to 1, so a call that leaves the option alone prints the advice to use the
        // client's echo cancellation.
        unsigned char option = 1;
        lib.getRecommendAecOption(argv[2], argv[3], &option);
        Print("aec option %u (%s)\n", option,
              option ? "use the client's echo cancellation"
                     : "the client's echo cancellation is not recommended: the device cancels its own echo");
        return 0;
    }
    if (strcmp(command, "speaker-volume") == 0) {
        Print("%s\n", lib.needControlSpeakerVolume(argv[2]) ? "yes" : "no");
        return 0;
    }
    // Only capture-card is left here, since the table refused unknown names. A new table entry
    // without its own branch above would end up on this line too.
    Print("%s\n", lib.isCaptureCardCamera(argv[2]) ? "yes" : "no");
    return 0;
}

}  // namespace
