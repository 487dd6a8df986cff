// qmtesthid_install: adds and removes the platform tests' devices by hand,
// and drives them through the driver's control device.
//
//   qmtesthid_install add jabra-telephony jabra-vendor
//   qmtesthid_install inject jabra-telephony 02 01 00
//   qmtesthid_install fetch jabra-telephony
//   qmtesthid_install remove jabra-telephony jabra-vendor
//   qmtesthid_install present     (the catalogue's devices installed now)
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/test_device.h"

namespace {

// Returns 2 so that a caller can return the call itself as the exit code: 2 means a bad command
// line or an unknown name, 1 a failed device operation.
int Usage() {
    fprintf(stderr,
            "usage: qmtesthid_install add|remove NAME...\n"
            "       qmtesthid_install inject NAME HEX...\n"
            "       qmtesthid_install fetch NAME\n"
            "       qmtesthid_install names\n"
            "       qmtesthid_install present\n");
    return 2;
}

// Prints the reason itself when the lookup fails, so callers only have to return 2.
bool FindConfig(const char* name, platform::DeviceConfig* config) {
    if (platform::ConfigByName(name, config)) return true;
    fprintf(stderr, "qmtesthid_install: no device named %s (see: qmtesthid_install names)\n", name);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const char* command = argv[1];
    if (strcmp(command, "names") == 0) {
        for (const std::string& name : platform::ConfigNames()) printf("%s\n", name.c_str());
        return 0;
    }
    if (strcmp(command, "present") == 0) {
        platform::DeviceConfig config;
        for (const std::string& name : platform::ConfigNames()) {
            if (platform::ConfigByName(name, &config) && platform::DeviceKnown(config.instanceId))
                printf("%s\n", name.c_str());
        }
        return 0;
    }
    // Past this check argv[2] exists, which the lookups below rely on.
    if (argc < 3) return Usage();
    platform::DeviceConfig config;
    std::string why;
    if (strcmp(command, "add") == 0 || strcmp(command, "remove") == 0) {
        // Only "add" and "remove" get here, so the first letter tells them apart.
        bool add = command[0] == 'a';
        for (int i = 2; i < argc; ++i) {
            // Names are handled one by one, so a bad name or a failure midway leaves the earlier
            // devices added or removed.
            if (!FindConfig(argv[i], &config)) return 2;
            bool ok = add ? platform::AddDevice(config, &why) : platform::RemoveDevice(config.instanceId, &why);
            if (!ok) {
                fprintf(stderr, "qmtesthid_install: %s: %s\n", argv[i], why.c_str());
                return 1;
            }
            if (add) printf("%s\n", platform::InterfacePath(config.instanceId).c_str());
        }
        return 0;
    }
    if (!FindConfig(argv[2], &config)) return 2;
    platform::Control control;
    if (!control.Open(&why)) {
        fprintf(stderr, "qmtesthid_install: %s\n", why.c_str());
        return 1;
    }
    if (strcmp(command, "inject") == 0) {
        platform::Report report;
        // Each argument is one byte in base 16, the report id first: "02 01 00" becomes the three
        // bytes 0x02, 0x01, 0x00.
        for (int i = 3; i < argc; ++i) report.push_back(static_cast<unsigned char>(strtoul(argv[i], nullptr, 16)));
        if (!control.Inject(config.instanceId, report)) {
            fprintf(stderr, "qmtesthid_install: the driver took no report (error %lu)\n", GetLastError());
            return 1;
        }
        return 0;
    }
    if (strcmp(command, "fetch") == 0) {
        // Collect comes before Take because its result tells a failed fetch (exit 1) from one
        // without records, which prints nothing and exits 0.
        if (!control.Collect(config.instanceId)) {
            fprintf(stderr, "qmtesthid_install: fetch failed (error %lu)\n", GetLastError());
            return 1;
        }
        // Describe takes a list, so each record is wrapped in its own to get one line per record.
        for (const platform::Record& r : control.Take(config.instanceId))
            printf("%s\n", platform::Describe({r}).c_str());
        return 0;
    }
    // An unknown command followed by a known name ends here, after the control device has been
    // opened.
    return Usage();
}
