// Devices of the platform's own HID stack unplugged (SetupAPI's DIF_REMOVE:
// surprise removal, then removal) under the shipped qmhost.dll: a read
// outstanding at that moment, the handle afterwards, a stack in a call, the
// notifications, and the device's return.
#include "platform/platform_fixture.h"

#include <dbt.h>

namespace {

using platform::Env;
using platform::RecordingClient;
using platform::Report;

struct ReadArgs {
    hid_device* device;
    int result;
};

DWORD WINAPI BlockingRead(void* argument) {
    ReadArgs* args = static_cast<ReadArgs*>(argument);
    unsigned char buffer[64];
    args->result = Env().dll.hid_read_timeout(args->device, buffer, sizeof(buffer), -1);
    return 0;
}

class Unplug : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Env().dll.hid_init(), 0);
        std::string why;
        ASSERT_TRUE(Env().devices.Add(telephony, &why)) << why;  // present again if a test failed midway
        path = platform::InterfacePath(telephony.instanceId);
        ASSERT_FALSE(path.empty());
    }
    void TearDown() override { EXPECT_EQ(Env().dll.hid_exit(), 0); }

    void Unplugged() {
        std::string why;
        ASSERT_TRUE(platform::RemoveDevice(telephony.instanceId, &why)) << why;
    }
    void Replugged() {
        std::string why;
        ASSERT_TRUE(Env().devices.Add(telephony, &why)) << why;
        EXPECT_EQ(platform::InterfacePath(telephony.instanceId), path) << "the same path comes back";
    }

    platform::DeviceConfig telephony = platform::JabraTelephony();
    std::string path;
};

// The read fails instead of waiting for ever; Wine fails it with error 5
// (access denied), Windows with 1167 (device not connected): the library
// gives -1 for both. Every later call on the handle fails too, and the old
// path opens again only once the device is back.
TEST_F(Unplug, AReadOutstandingFailsAndTheHandleIsDead) {
    hid_device* device = Env().dll.hid_open_path(path.c_str());
    ASSERT_NE(device, nullptr);
    ReadArgs args = {device, 12345};
    HANDLE reader = CreateThread(nullptr, 0, BlockingRead, &args, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    // The read is under way once the thread waits in it (a read not yet
    // started when the device goes fails all the same).
    EXPECT_EQ(WaitForSingleObject(reader, 300), static_cast<DWORD>(WAIT_TIMEOUT));

    Unplugged();
    ASSERT_EQ(WaitForSingleObject(reader, platform::kWaitMs), WAIT_OBJECT_0) << "the read did not end";
    CloseHandle(reader);
    EXPECT_EQ(args.result, -1);
    EXPECT_NE(Env().dll.hid_error(device), nullptr);

    const unsigned char report[3] = {0x02, 0x04, 0x00};
    EXPECT_EQ(Env().dll.hid_write(device, report, sizeof(report)), -1);
    unsigned char buffer[64];
    EXPECT_EQ(Env().dll.hid_read_timeout(device, buffer, sizeof(buffer), 0), -1);
    wchar_t text[64];
    EXPECT_EQ(Env().dll.hid_get_product_string(device, text, 64), -1);
    Env().dll.hid_close(device);

    EXPECT_EQ(Env().dll.hid_open_path(path.c_str()), nullptr);
    hid_device_info* list = Env().dll.hid_enumerate(0x0B0E, 0x0422);
    for (const hid_device_info* d = list; d; d = d->next) EXPECT_NE(_stricmp(d->path, path.c_str()), 0);
    Env().dll.hid_free_enumeration(list);

    Replugged();
    device = Env().dll.hid_open_path(path.c_str());
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(Env().control.Inject(telephony.instanceId, {0x02, 0x01, 0x00}));
    ASSERT_EQ(Env().dll.hid_read_timeout(device, buffer, sizeof(buffer), platform::kWaitMs), 3);
    EXPECT_EQ(Report(buffer, buffer + 3), (Report{0x02, 0x01, 0x00}));
    Env().dll.hid_close(device);
}

// A stack whose device goes in a call: the client's calls still return and
// change the state, and the host goes cleanly. A stack started after the
// return finds the device again.
TEST_F(Unplug, DuringACallTheStackKeepsAnsweringAndGoesCleanly) {
    RecordingClient client;
    IQMHost* host = Env().dll.CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    unsigned char value = HostCallActive;
    host->Control(HostItemCallState, &value);
    ASSERT_TRUE(Env().control.WaitForRecords(telephony.instanceId, 4, platform::kWaitMs));
    Env().control.Take(telephony.instanceId);

    Unplugged();
    DWORD start = GetTickCount();
    value = 1;
    host->Control(HostItemMute, &value);
    value = HostCallIdle;
    host->Control(HostItemCallState, &value);
    unsigned char mute = 0xEE;
    EXPECT_TRUE(host->Query(HostItemMute, &mute));
    EXPECT_EQ(mute, 1);
    EXPECT_TRUE(host->IsReady());
    Env().dll.DestroyQMHost(host);
    EXPECT_LT(GetTickCount() - start, platform::kWaitMs) << "a hang, not a speed check";
    EXPECT_EQ(client.Describe(), "(none)");

    Replugged();
    host = Env().dll.CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    value = HostCallRinging;
    host->Control(HostItemCallState, &value);
    ASSERT_TRUE(Env().control.WaitForRecords(telephony.instanceId, 2, platform::kWaitMs));
    EXPECT_EQ(Env().control.Take(telephony.instanceId),
              (std::vector<platform::Record>{platform::Output({0x02, 0x00, 0x00}), platform::Output({0x02, 0x04, 0x00})}));
    Env().dll.DestroyQMHost(host);
}

// What a hot-plug watch of the library relies on: a message-only window
// registered for the HID interface class hears of the removal and the
// return, with the interface's name (in upper case under Wine, so compared
// without case); Wine sends no query-remove.
class NotificationWindow {
public:
    NotificationWindow() {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = Procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"qmhost platform test notifications";
        RegisterClassW(&wc);
        m_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        if (!m_window) return;
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
        m_registration = RegisterDeviceNotificationW(m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    ~NotificationWindow() {
        if (m_registration) UnregisterDeviceNotification(m_registration);
        if (m_window) DestroyWindow(m_window);
    }
    bool Ready() const { return m_window && m_registration; }

    struct Notice {
        WPARAM event;
        std::string name;
    };
    // Pumps messages until a notice of that event for the path came.
    bool WaitFor(WPARAM event, const std::string& path) {
        return platform::WaitFor(
            [&] {
                MSG msg;
                while (PeekMessageW(&msg, m_window, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
                for (const Notice& n : notices) {
                    if (n.event == event && _stricmp(n.name.c_str(), path.c_str()) == 0) return true;
                }
                return false;
            },
            platform::kWaitMs);
    }
    std::vector<Notice> notices;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<NotificationWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == WM_DEVICECHANGE && lparam) {
            auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(lparam);
            std::string name;
            if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                for (const wchar_t* c = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lparam)->dbcc_name; *c; ++c)
                    name += static_cast<char>(*c);
            }
            self->notices.push_back({wparam, name});
            return TRUE;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }
    HWND m_window = nullptr;
    HDEVNOTIFY m_registration = nullptr;
};

TEST_F(Unplug, TheInterfaceClassNoticesComeForRemovalAndReturn) {
    NotificationWindow window;
    ASSERT_TRUE(window.Ready()) << GetLastError();
    Unplugged();
    EXPECT_TRUE(window.WaitFor(DBT_DEVICEREMOVECOMPLETE, path));
    Replugged();
    EXPECT_TRUE(window.WaitFor(DBT_DEVICEARRIVAL, path));
    for (const NotificationWindow::Notice& n : window.notices) {
        EXPECT_TRUE(n.event == DBT_DEVICEARRIVAL || n.event == DBT_DEVICEREMOVECOMPLETE) << std::hex << n.event;
    }
}

// Unplugged and plugged in again in an active, muted call: the stack hears
// of both through its own interface watch (RegisterDeviceNotificationW on
// Wine, which lacks CM_Register_Notification), tells the client, and shows
// the call and the mute on the device that came back, whose buttons work.
struct HotPlugCase {
    const char* name;
    const char* stackId;
    platform::DeviceConfig telephony, vendor;
    Report answer, mutePress;
    size_t untilActive;                 // reports from the start to the end of the active call's
    std::vector<Report> shownOnReturn;  // active call, muted
};

class HotPlug : public ::testing::TestWithParam<HotPlugCase> {
protected:
    void TearDown() override {
        if (host) Env().dll.DestroyQMHost(host);
        std::string why;
        EXPECT_TRUE(Env().devices.Remove(GetParam().telephony.instanceId, &why)) << why;
        EXPECT_TRUE(Env().devices.Remove(GetParam().vendor.instanceId, &why)) << why;
    }
    void Plug() {
        std::string why;
        ASSERT_TRUE(Env().devices.Add(GetParam().telephony, &why)) << why;
        ASSERT_TRUE(Env().devices.Add(GetParam().vendor, &why)) << why;
    }
    RecordingClient client;
    IQMHost* host = nullptr;
};

TEST_P(HotPlug, AMutedCallComesBackWithItsIndicators) {
    const HotPlugCase& c = GetParam();
    const std::wstring& key = c.telephony.instanceId;
    // The Jabra pair of the program is unplugged for the Logitech cases: one
    // device at a time, as on the desk.
    std::string why;
    ASSERT_TRUE(platform::RemoveDevice(platform::JabraTelephony().instanceId, &why)) << why;
    Plug();
    host = Env().dll.CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    unsigned char value = 1;
    host->Control(HostItemDevice, &value);
    ASSERT_TRUE(host->SelectStack(c.stackId));
    EXPECT_TRUE(host->Query(HostItemDevice, &value));
    EXPECT_EQ(value, 1);

    value = HostCallRinging;
    host->Control(HostItemCallState, &value);
    bool answered = false;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        ASSERT_TRUE(Env().control.Inject(key, c.answer));
        answered = client.WaitFor(RecordingClient::Answer, 1, 1000);
    }
    ASSERT_TRUE(answered) << client.Describe();
    value = HostCallActive;
    host->Control(HostItemCallState, &value);
    ASSERT_TRUE(Env().control.WaitForRecords(key, c.untilActive, platform::kWaitMs))
        << platform::Describe(Env().control.Peek(key));
    value = 1;
    host->Control(HostItemMute, &value);
    // The client's mute is the last report before the unplug.
    const platform::Record muteShown = platform::Output(c.shownOnReturn.back());
    EXPECT_TRUE(platform::WaitFor(
        [&] {
            std::vector<platform::Record> r = Env().control.Peek(key);
            return !r.empty() && r.back() == muteShown;
        },
        platform::kWaitMs))
        << platform::Describe(Env().control.Peek(key));
    Env().control.Take(key);

    ASSERT_TRUE(platform::RemoveDevice(key, &why)) << why;
    ASSERT_TRUE(platform::RemoveDevice(c.vendor.instanceId, &why)) << why;
    EXPECT_TRUE(client.WaitFor(RecordingClient::DeviceGone, 1)) << client.Describe();
    EXPECT_TRUE(platform::WaitFor([&] { return host->Query(HostItemDevice, &value) && value == 0; }, platform::kWaitMs));

    Plug();
    EXPECT_TRUE(client.WaitFor(RecordingClient::DeviceBack, 1)) << client.Describe();
    std::vector<platform::Record> shown;
    for (const Report& r : c.shownOnReturn) shown.push_back(platform::Output(r));
    ASSERT_TRUE(Env().control.WaitForRecords(key, shown.size(), platform::kWaitMs));
    std::vector<platform::Record> got = Env().control.Take(key);
    EXPECT_EQ(got, shown) << "got " << platform::Describe(got);
    EXPECT_TRUE(host->Query(HostItemMute, &value));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(host->Query(HostItemDevice, &value));
    EXPECT_EQ(value, 1);

    // The device that came back is read: its mute button unmutes.
    ASSERT_TRUE(Env().control.Inject(key, c.mutePress));
    EXPECT_TRUE(client.WaitFor(RecordingClient::Unmuted, 1)) << client.Describe();
    EXPECT_EQ(client.Count(RecordingClient::DeviceGone), 1u);
    EXPECT_EQ(client.Count(RecordingClient::DeviceBack), 1u);
}

void PrintTo(const HotPlugCase& c, std::ostream* out) { *out << c.name; }

const HotPlugCase kHotPlugCases[] = {
    {"Jabra", kStackIdJabra, platform::JabraTelephony(), platform::JabraVendor(), {0x02, 0x01, 0x00},
     {0x02, 0x07, 0x00}, 6, {{0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x03, 0x00}}},
    {"LogitechBitmask", kStackIdLogitech, platform::LogitechTelephony(0x084C), platform::LogitechVendor(0x084C),
     {0x08, 0x03}, {0x08, 0x10}, 3, {{0x31, 0x03}}},
    {"LogitechSeparate", kStackIdLogitech, platform::LogitechTelephony(0x0867), platform::LogitechVendor(0x0867),
     {0x08, 0x01}, {0x08, 0x11}, 6, {{0x17, 0x01}, {0x18, 0x00}, {0x09, 0x01}}},
};
INSTANTIATE_TEST_SUITE_P(Families, HotPlug, ::testing::ValuesIn(kHotPlugCases),
                         [](const ::testing::TestParamInfo<HotPlugCase>& info) { return std::string(info.param.name); });

}  // namespace

QMHOST_PLATFORM_MAIN(platform::JabraTelephony(), platform::JabraVendor())
