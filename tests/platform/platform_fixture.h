// What the platform tests share: the shipped qmhost.dll bound as a client
// binds it, a recording client callback, and a main() that adds the
// program's devices, skips (exit 77) where the test driver cannot run, and
// removes the devices at the end.
#ifndef QMHOST_TESTS_PLATFORM_PLATFORM_FIXTURE_H
#define QMHOST_TESTS_PLATFORM_PLATFORM_FIXTURE_H

#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/test_device.h"
#include "qmhost/hid.h"
#include "qmhost/qmhost.h"

namespace platform {

// Generous bounds: they catch a hang, they time nothing.
const DWORD kWaitMs = 5000;

// The exports of the shipped DLL, found with GetProcAddress.
struct Dll {
    // Stays loaded until the process ends, as nothing here frees it; the pointers below depend on
    // that.
    HMODULE module = nullptr;
    PFN_CreateQMHost CreateQMHost = nullptr;
    PFN_DestroyQMHost DestroyQMHost = nullptr;
    // These signatures have to match the DLL's exports by hand. GetProcAddress carries no type, so
    // a wrong parameter or calling convention would still bind and fail only when called.
    int(QMHOST_CALL* hid_init)() = nullptr;
    int(QMHOST_CALL* hid_exit)() = nullptr;
    hid_device_info*(QMHOST_CALL* hid_enumerate)(unsigned short, unsigned short) = nullptr;
    void(QMHOST_CALL* hid_free_enumeration)(hid_device_info*) = nullptr;
    hid_device*(QMHOST_CALL* hid_open)(unsigned short, unsigned short, const wchar_t*) = nullptr;
    hid_device*(QMHOST_CALL* hid_open_path)(const char*) = nullptr;
    int(QMHOST_CALL* hid_write)(hid_device*, const unsigned char*, size_t) = nullptr;
    int(QMHOST_CALL* hid_read_timeout)(hid_device*, unsigned char*, size_t, int) = nullptr;
    int(QMHOST_CALL* hid_read)(hid_device*, unsigned char*, size_t) = nullptr;
    int(QMHOST_CALL* hid_set_nonblocking)(hid_device*, int) = nullptr;
    int(QMHOST_CALL* hid_send_feature_report)(hid_device*, const unsigned char*, size_t) = nullptr;
    int(QMHOST_CALL* hid_get_feature_report)(hid_device*, unsigned char*, size_t) = nullptr;
    void(QMHOST_CALL* hid_close)(hid_device*) = nullptr;
    int(QMHOST_CALL* hid_get_manufacturer_string)(hid_device*, wchar_t*, size_t) = nullptr;
    int(QMHOST_CALL* hid_get_product_string)(hid_device*, wchar_t*, size_t) = nullptr;
    int(QMHOST_CALL* hid_get_serial_number_string)(hid_device*, wchar_t*, size_t) = nullptr;
    int(QMHOST_CALL* hid_get_indexed_string)(hid_device*, int, wchar_t*, size_t) = nullptr;
    const wchar_t*(QMHOST_CALL* hid_error)(hid_device*) = nullptr;

    // False with the missing name when the DLL or an export is missing.
    bool Load(const char* path, std::string* why) {
        module = LoadLibraryA(path);
        if (!module) {
            *why = std::string("cannot load ") + path;
            return false;
        }
        // The chain stops at the first missing export, so why names that one and the pointers
        // after it stay null. Call through this struct only after Load has returned true.
        return Bind(CreateQMHost, "CreateQMHost", why) && Bind(DestroyQMHost, "DestroyQMHost", why) &&
               Bind(hid_init, "hid_init", why) && Bind(hid_exit, "hid_exit", why) &&
               Bind(hid_enumerate, "hid_enumerate", why) && Bind(hid_free_enumeration, "hid_free_enumeration", why) &&
               Bind(hid_open, "hid_open", why) && Bind(hid_open_path, "hid_open_path", why) &&
               Bind(hid_write, "hid_write", why) && Bind(hid_read_timeout, "hid_read_timeout", why) &&
               Bind(hid_read, "hid_read", why) && Bind(hid_set_nonblocking, "hid_set_nonblocking", why) &&
               Bind(hid_send_feature_report, "hid_send_feature_report", why) &&
               Bind(hid_get_feature_report, "hid_get_feature_report", why) && Bind(hid_close, "hid_close", why) &&
               Bind(hid_get_manufacturer_string, "hid_get_manufacturer_string", why) &&
               Bind(hid_get_product_string, "hid_get_product_string", why) &&
               Bind(hid_get_serial_number_string, "hid_get_serial_number_string", why) &&
               Bind(hid_get_indexed_string, "hid_get_indexed_string", why) && Bind(hid_error, "hid_error", why);
    }

private:
    // F is deduced from the member passed in, so the cast follows the member's declared type. The
    // step through void* avoids the warning some compilers give for casts between unlike function
    // pointer types.
    template <typename F>
    bool Bind(F& function, const char* name, std::string* why) {
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (!function) *why = std::string("qmhost.dll lacks ") + name;
        return function != nullptr;
    }
};

// What main() set up, for the tests.
struct Environment {
    // Filled by Main before the tests run. The control is opened only when the program names at
    // least one device.
    Dll dll;
    Control control;
    DeviceSet devices;
    std::vector<DeviceConfig> configs;
};
// Only declared here: QMHOST_PLATFORM_MAIN defines it, so a program must use that macro exactly
// once.
Environment& Env();

// Where a device's output reports hold one LED: the report id and the bit
// of byte 1.
struct LedBit {
    unsigned char report;
    unsigned char mask;
};

// The LED's value after one more output report (-1 until one holds it).
inline void FoldLed(const LedBit& bit, const Report& report, int& value) {
    if (report.size() > 1 && report[0] == bit.report) value = (report[1] & bit.mask) != 0;
}

// A test's host and the devices it added for itself alone: both go when
// it ends.
template <typename Base = ::testing::Test>
class HostWithDevices : public Base {
protected:
    void TearDown() override {
        if (host) Env().dll.DestroyQMHost(host);
        for (const std::wstring& id : added) {
            std::string why;
            EXPECT_TRUE(Env().devices.Remove(id, &why)) << why;
        }
    }
    void Add(const DeviceConfig& config) {
        std::string why;
        ASSERT_TRUE(Env().devices.Add(config, &why)) << why;
        added.push_back(config.instanceId);
    }

    IQMHost* host = nullptr;
    std::vector<std::wstring> added;
};

// A client callback that records every call with its thread.
class RecordingClient : public IQMHostCallback {
public:
    enum Kind { Answer, HangUp, Muted, Unmuted, DeviceGone, DeviceBack, Hold, Resume, Redial, Other };
    struct Event {
        Kind kind;
        DWORD thread;
    };

    void OnCallAction(int action, int reserved) override {
        static const Kind kByAction[] = {Answer, HangUp, Hold, Resume, Redial};
        Kind kind = reserved != 0 || action < 0 || action > HostActionRedial ? Other : kByAction[action];
        Add(kind);
    }
    void OnStatusChanged(int item, const unsigned char* value) override {
        Kind kind = Other;
        if (item == HostItemMute && value) kind = *value == 1 ? Muted : *value == 0 ? Unmuted : Other;
        if (item == HostItemDevice && value) kind = *value == 1 ? DeviceBack : *value == 0 ? DeviceGone : Other;
        Add(kind);
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t Count(Kind kind) {
        size_t n = 0;
        for (const Event& e : Events()) n += e.kind == kind;
        return n;
    }
    bool WaitFor(Kind kind, size_t n, DWORD timeoutMs = kWaitMs) {
        return platform::WaitFor([&] { return Count(kind) >= n; }, timeoutMs);
    }
    std::string Describe() {
        static const char* const kNames[] = {"answer", "hang up", "muted",  "unmuted", "device gone",
                                             "device back", "hold", "resume", "redial",  "other"};
        std::string out;
        for (const Event& e : Events()) out += std::string(out.empty() ? "" : ", ") + kNames[e.kind];
        return out.empty() ? "(none)" : out;
    }

private:
    // Runs on the thread that made the callback, so the ID stored is that thread's. The mutex is
    // not recursive: code holding it must not call Events or anything built on it.
    void Add(Kind kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({kind, GetCurrentThreadId()});
    }
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// Builds the expected record for a report written to the device, to compare with what the control
// hands back.
inline Record Output(const Report& bytes) { return {kOutput, bytes}; }

// Adds the devices (the first failure skips the whole program with its
// reason), runs the tests, removes the devices.
inline int Main(int argc, char** argv, const std::vector<DeviceConfig>& configs) {
    ::testing::InitGoogleTest(&argc, argv);
    Environment& env = Env();
    std::string why;
    auto skip = [&](const std::string& reason) {
        printf("SKIP: %s\n", reason.c_str());
        fflush(stdout);
        env.devices.RemoveAll();
        return kSkipExitCode;
    };
    if (!env.dll.Load(QMHOST_DLL_PATH, &why)) {
        printf("%s\n", why.c_str());
        return 1;
    }
    // A device of the catalogue left by a program that did not end (or by
    // hand) would be taken by a stack in place of this program's own.
    for (const std::string& name : ConfigNames()) {
        DeviceConfig stale;
        if (!ConfigByName(name, &stale) || !DeviceKnown(stale.instanceId)) continue;
        printf("removing the test device %s, left installed (by hand: qmtesthid_install remove %s)\n",
               name.c_str(), name.c_str());
        if (!RemoveDevice(stale.instanceId, &why)) return skip("a stale test device cannot be removed: " + why);
    }
    for (const DeviceConfig& config : configs) {
        if (!env.devices.Add(config, &why)) return skip("the test driver cannot run here: " + why);
    }
    if (!configs.empty() && !env.control.Open(&why)) return skip("the test driver cannot be driven: " + why);
    env.configs = configs;
    int result = RUN_ALL_TESTS();
    env.devices.RemoveAll();
    return result;
}

}  // namespace platform

// Takes the program's device configurations separated by commas; they become the list passed to
// Main. Use it at global scope, outside any namespace, because it defines main. The environment is
// built on the first call of Env, which Main makes after GoogleTest has read its arguments.
#define QMHOST_PLATFORM_MAIN(...)                                   \
    platform::Environment& platform::Env() {                        \
        static Environment env;                                     \
        return env;                                                 \
    }                                                               \
    int main(int argc, char** argv) { return platform::Main(argc, argv, {__VA_ARGS__}); }

#endif  // QMHOST_TESTS_PLATFORM_PLATFORM_FIXTURE_H
