// The shipped files carry the one project version: the VERSIONINFO of
// qmhost.dll, qmhostctl.exe and qmhost_sim.dll, and what `qmhostctl --version`
// prints.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native_skip.h"
#include "qmhost/version.h"

namespace {

// Stays at its defaults, with found false, until the fixed block has been read. A string missing
// after that shows as "(none)" and leaves found true.
struct VersionInfo {
    bool found = false;
    VS_FIXEDFILEINFO fixed = {};
    std::string fileVersion, productVersion, originalFilename, productName;
};

std::string Text(const std::vector<char>& data, const char* name) {
    // The block name is a language and a code page in hexadecimal: 0409 is US English and 04B0 is
    // 1200, Unicode. Strings filed under another pair are not found.
    std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT size = 0;
    if (!VerQueryValueA(data.data(), key.c_str(), &value, &size) || !value) return "(none)";
    return std::string(static_cast<const char*>(value));
}

VersionInfo Read(const char* path) {
    VersionInfo info;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) return info;
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(path, 0, size, data.data())) return info;
    void* fixed = nullptr;
    UINT fixedSize = 0;
    // The path "\\" asks for the root block. Its size is checked before the cast below reads a
    // whole VS_FIXEDFILEINFO from it.
    if (!VerQueryValueA(data.data(), "\\", &fixed, &fixedSize) || fixedSize < sizeof(VS_FIXEDFILEINFO)) return info;
    info.found = true;
    // Copied, because the pointer leads into data, which is gone once this function returns.
    info.fixed = *static_cast<VS_FIXEDFILEINFO*>(fixed);
    info.fileVersion = Text(data, "FileVersion");
    info.productVersion = Text(data, "ProductVersion");
    info.originalFilename = Text(data, "OriginalFilename");
    info.productName = Text(data, "ProductName");
    return info;
}

// What a program prints on its standard output; empty when it cannot run.
std::string Output(const std::string& commandLine) {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return "";
    // The pipe was made with both ends inheritable, and the child needs only the one it writes to.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    // CreateProcessA takes a writable command line, so the const string is copied first.
    std::string line = commandLine;
    BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process);
    // Has to happen before the read loop: while this process held a write end, ReadFile would
    // never report the end of the pipe and the loop would block after the child's last output.
    CloseHandle(writeEnd);
    std::string out;
    if (started) {
        char buffer[256];
        DWORD n = 0;
        while (ReadFile(readEnd, buffer, sizeof(buffer), &n, nullptr) && n) out.append(buffer, n);
        // Waiting comes after reading, since a child that filled the pipe would block with nobody
        // emptying it. The wait ends after 30 seconds at the latest.
        WaitForSingleObject(process.hProcess, 30000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return out;
}

// name becomes the test's suffix, path is where the build put the file, and the last two fields
// are what its resource must state.
struct Shipped {
    const char* name;
    const char* path;
    const char* fileName;
    DWORD fileType;
};

const Shipped kShipped[] = {
    {"Dll", QMHOST_DLL_PATH, "qmhost.dll", VFT_DLL},
    {"Tool", QMHOSTCTL_PATH, "qmhostctl.exe", VFT_APP},
    {"Kit", QMHOST_SIM_DLL_PATH, "qmhost_sim.dll", VFT_DLL},
};

class ShippedVersion : public testing::TestWithParam<Shipped> {};

TEST_P(ShippedVersion, CarriesTheProjectVersion) {
    QMHOST_NATIVE_SKIP("the shipped files are Windows images");
    const Shipped& file = GetParam();
    VersionInfo info = Read(file.path);
    ASSERT_TRUE(info.found) << file.path << " has no VERSIONINFO";
    const DWORD high = (QMHOST_VERSION_MAJOR << 16) | QMHOST_VERSION_MINOR;
    const DWORD low = QMHOST_VERSION_PATCH << 16;
    EXPECT_EQ(info.fixed.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info.fixed.dwFileVersionMS, high);
    EXPECT_EQ(info.fixed.dwFileVersionLS, low);
    EXPECT_EQ(info.fixed.dwProductVersionMS, high);
    EXPECT_EQ(info.fixed.dwProductVersionLS, low);
    EXPECT_EQ(info.fixed.dwFileType, file.fileType);
    EXPECT_EQ(info.fileVersion, QMHOST_VERSION_STRING);
    EXPECT_EQ(info.productVersion, QMHOST_VERSION_STRING);
    EXPECT_EQ(info.originalFilename, file.fileName);
    EXPECT_EQ(info.productName, "qmhost");
}

INSTANTIATE_TEST_SUITE_P(Files, ShippedVersion, testing::ValuesIn(kShipped),
                         [](const testing::TestParamInfo<Shipped>& info) { return std::string(info.param.name); });

TEST(QmhostctlVersion, PrintsTheDllsVersion) {
    QMHOST_NATIVE_SKIP("the shipped files are Windows images");
    VersionInfo dll = Read(QMHOST_DLL_PATH);
    ASSERT_TRUE(dll.found);
    std::string printed = Output(std::string("\"") + QMHOSTCTL_PATH + "\" --version");
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
    EXPECT_EQ(printed, "qmhostctl " + dll.fileVersion);
}

}  // namespace
