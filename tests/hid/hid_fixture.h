// The HID family's tests run on the simulated bus; after each test nothing
// may be left open, loaded or held.
#ifndef QMHOST_TESTS_HID_HID_FIXTURE_H
#define QMHOST_TESTS_HID_HID_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmhost/hid.h"
#include "sim/sim_bus.h"

namespace hidtest {

// A Jabra-like telephony interface with reports of the given lengths.
inline sim::DeviceConfig Telephony(int interfaceNumber = 3, unsigned short inputLength = 3,
                                   unsigned short outputLength = 3) {
    sim::DeviceConfig c;
    c.path = sim::HidPath(0x0B0E, 0x0412, interfaceNumber);
    c.vendorId = 0x0B0E;
    c.productId = 0x0412;
    c.releaseNumber = 0x0105;
    c.usagePage = 0x000B;
    c.usage = 0x0005;
    c.inputReportLength = inputLength;
    c.outputReportLength = outputLength;
    c.featureReportLength = 8;
    c.manufacturer = L"GN Netcom";
    c.product = L"Jabra Speak 510";
    c.serial = L"0123456789";
    return c;
}

class HidBusTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks(); }

    // Opens the device's path; the test closes it.
    hid_device* Open(const sim::Device& d) { return hid_open_path(d.Config().path.c_str()); }

    sim::Bus bus;
};

// Closes on scope exit, so a failed assertion leaves nothing open.
class DeviceCloser {
public:
    explicit DeviceCloser(hid_device* device) : m_device(device) {}
    ~DeviceCloser() { hid_close(m_device); }
    DeviceCloser(const DeviceCloser&) = delete;
    DeviceCloser& operator=(const DeviceCloser&) = delete;

private:
    hid_device* m_device;
};

// The list as paths, and released.
inline std::vector<std::string> EnumeratedPaths(unsigned short vendorId, unsigned short productId) {
    std::vector<std::string> paths;
    hid_device_info* list = hid_enumerate(vendorId, productId);
    for (hid_device_info* d = list; d; d = d->next) paths.push_back(d->path);
    hid_free_enumeration(list);
    return paths;
}

// The system's text for a code, without its line end.
inline std::wstring SystemText(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring result = n && text ? text : L"";
    if (text) LocalFree(text);
    size_t end = result.find(L'\r');
    return end == std::wstring::npos ? result : result.substr(0, end);
}

}  // namespace hidtest

#endif  // QMHOST_TESTS_HID_HID_FIXTURE_H
