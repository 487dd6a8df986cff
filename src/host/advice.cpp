// Advice queries: answers from tables of device names built into the library.
#include <stdlib.h>
#include <string.h>

#include "qmhost/qmhost.h"

namespace {

// Each row a fixed field of 256 characters, as the tables have always been.
typedef char NameRow[256];

const NameRow kAecNames[] = {
    "ConferenceCam Connect",
    "Revolabs",
    "ConferenceCam CC3000e Speaker",
    "Logi Group Speakerphone",
    "Jabra SPEAK 810",
    "Jabra SPEAK 510",
};

const NameRow kSpeakerVolumeNames[] = {
    "Revolabs",
    "Logi Group Speakerphone",
    "Jabra SPEAK 810",
    "Jabra SPEAK 510",
};

const NameRow kCaptureCardNames[] = {
    "XI100DUSB-HDMI",
};

// Static storage handed out by address; the client reads it in place. Not
// const, because the exported signature hands out a non-const pointer.
SupportHidDevice g_supportedDevices[] = {
    {"Revolabs", "27E348E34651450BACF17103E68154C4"},
    {"ConferenceCam CC3000e Speakerph", "27E348E34651450BACF17103E68154C5"},
    {"Logi Group Speakerphone", "27E348E34651450BACF17103E68154C5"},
    {"ConferenceCam Connect", "27E348E34651450BACF17103E68154C5"},
    {"Jabra SPEAK 810", "27E348E34651450BACF17103E68154C6"},
};

template <size_t N>
bool AnyRowIn(const NameRow (&rows)[N], const char* name) {
    if (!name) return false;
    for (const NameRow& row : rows) {
        if (strstr(name, row)) return true;
    }
    return false;
}

}  // namespace

extern "C" void QMHOST_CALL QMHost_GetSupportHidDeviceList(SupportHidDevice** list, int* count) {
    if (list) *list = g_supportedDevices;
    if (count) *count = static_cast<int>(sizeof(g_supportedDevices) / sizeof(g_supportedDevices[0]));
}

extern "C" void QMHOST_CALL QMHost_GetRecommendAecOption(const char* firstName, const char* secondName,
                                                         unsigned char* aecOption) {
    if (!aecOption) return;
    *aecOption = 1;
    if (!firstName || !secondName) return;
    for (const NameRow& row : kAecNames) {
        // The leading numbers of the whole names tell units of one model apart.
        if (strstr(firstName, row) && strstr(secondName, row) &&
            strtol(firstName, nullptr, 10) == strtol(secondName, nullptr, 10)) {
            *aecOption = 0;
            return;
        }
    }
}

extern "C" bool QMHOST_CALL QMHost_NeedControlSpeakerVolume(const char* deviceName) {
    return AnyRowIn(kSpeakerVolumeNames, deviceName);
}

extern "C" bool QMHOST_CALL QMHost_IsCaptureCardCamera(const char* cameraName) {
    return AnyRowIn(kCaptureCardNames, cameraName);
}
