// The counted binding to hid.dll: hid_init/hid_exit holds, device holds, and
// binding on demand.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "hid_fixture.h"

namespace {

using hidtest::DeviceCloser;
using hidtest::HidBusTest;
using hidtest::Telephony;

// Tests that hid.dll is loaded for the first hold and freed with the last: hid_init takes a hold,
// hid_exit gives one back and an open device keeps its own. The tests drive the public hid_ calls,
// then compare counts kept by the simulated bus, such as loads made and libraries still loaded.
// The parameterised fixtures hide exports before hid_init, because names are looked up while
// binding. The last test races holds against releases on four threads that share one device.
class Binding : public HidBusTest {};

TEST_F(Binding, InitTwiceLoadsOnceAndEachExitDropsOneHold) {
    EXPECT_EQ(hid_init(), 0);
    EXPECT_EQ(hid_init(), 0);
    EXPECT_EQ(bus.HidLoads(), 1);
    EXPECT_EQ(bus.LoadedHid(), 1);
    EXPECT_EQ(hid_exit(), 0);
    EXPECT_EQ(bus.LoadedHid(), 1) << "the second hold still keeps it";
    EXPECT_EQ(hid_exit(), 0);
    EXPECT_EQ(bus.LoadedHid(), 0);
}

TEST_F(Binding, ExitWithoutBindingDoesNothing) {
    EXPECT_EQ(hid_exit(), 0);
    EXPECT_EQ(hid_exit(), 0);
    EXPECT_EQ(bus.CallCount("LoadLibraryA"), 0);
    EXPECT_EQ(bus.CallCount("FreeLibrary"), 0);
    // Extra exits do not bank credit: one init is still released by one exit.
    EXPECT_EQ(hid_init(), 0);
    // If the two early exits had driven the count to -2, this init would bring it to -1 and the
    // library would not be loaded or released as one matched pair.
    EXPECT_EQ(hid_exit(), 0);
    EXPECT_EQ(bus.LoadedHid(), 0);
}

TEST_F(Binding, EnumerationAndOpenBindOnlyForTheirDuration) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    // The list is still in use here while the library is already gone, so the entries cannot
    // depend on hid.dll staying loaded.
    EXPECT_EQ(bus.LoadedHid(), 0);
    hid_free_enumeration(list);

    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(bus.LoadedHid(), 1);
    hid_close(device);
    EXPECT_EQ(bus.LoadedHid(), 0);
    // HidLoads counts over the whole test: one load for hid_enumerate and one for Open. The
    // hid_open below adds a single third one, because it holds the binding across its own
    // enumeration and open instead of binding for each.
    EXPECT_EQ(bus.HidLoads(), 2);

    device = hid_open(0x0B0E, 0x0412, nullptr);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(bus.HidLoads(), 3) << "one load for the enumeration and the open";
    hid_close(device);
    EXPECT_EQ(bus.LoadedHid(), 0);
}

TEST_F(Binding, AnOpenDeviceKeepsTheLibraryAcrossExit) {
    sim::Device& d = bus.AddDevice(Telephony());
    d.SetIndexedString(2, L"Firmware 1.2");
    ASSERT_EQ(hid_init(), 0);
    // The holds now stand at two, one from hid_init and one from the device. The first hid_exit
    // leaves the device's, and the second finds no hold of hid_init's left to give back.
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(hid_exit(), 0);
    EXPECT_EQ(hid_exit(), 0);  // one too many: must not take the device's hold
    EXPECT_EQ(bus.LoadedHid(), 1);

    // The calls that use the binding without making it still work.
    wchar_t text[32];
    EXPECT_EQ(hid_get_product_string(device, text, 32), 0);
    EXPECT_EQ(hid_get_indexed_string(device, 2, text, 32), 0);
    const unsigned char feature[] = {0x05, 0x01};
    EXPECT_EQ(hid_send_feature_report(device, feature, sizeof(feature)), 2);
    EXPECT_EQ(bus.CallsAfterUnload(), 0);

    hid_close(device);
    EXPECT_EQ(bus.LoadedHid(), 0);
}

TEST_F(Binding, ALibraryThatCannotBeLoadedFailsEveryBindingAndIsTriedAgain) {
    sim::Device& d = bus.AddDevice(Telephony());
    bus.SetHidLoadable(false);
    EXPECT_EQ(hid_init(), -1);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(Open(d), nullptr);
    EXPECT_EQ(hid_open(0x0B0E, 0x0412, nullptr), nullptr);
    // Both counts at zero show that the binding comes first: neither the device search nor the
    // opening of a handle starts when it fails.
    EXPECT_EQ(bus.CallCount("SetupDiGetClassDevsA"), 0);
    EXPECT_EQ(bus.CallCount("CreateFileA"), 0);

    bus.SetHidLoadable(true);
    EXPECT_EQ(hid_init(), 0);
    EXPECT_EQ(hid_exit(), 0);
}

// Each of the eleven entry points, in lookup order.
const char* const kEntryPoints[] = {
    "HidD_GetAttributes",    "HidD_GetSerialNumberString", "HidD_GetManufacturerString",
    "HidD_GetProductString", "HidD_SetFeature",            "HidD_GetFeature",
    "HidD_GetIndexedString", "HidD_GetPreparsedData",      "HidD_FreePreparsedData",
    "HidP_GetCaps",          "HidD_SetNumInputBuffers",
};

class MissingEntryPoint : public HidBusTest, public ::testing::WithParamInterface<int> {};

// Hiding name i leaves exactly i + 1 lookups in hid.dll (after the one of
// AddDllDirectory): the names come in this order.
TEST_P(MissingEntryPoint, FailsTheBindingStopsTheLookupAndReleasesTheLibrary) {
    int missing = GetParam();
    bus.HideExport(kEntryPoints[missing]);
    EXPECT_EQ(hid_init(), -1);
    // For missing = 3 the sum is 1 + 3 + 1 = 5: one lookup for AddDllDirectory, three names that
    // are found, and HidD_GetProductString, which is not.
    EXPECT_EQ(bus.CallCount("GetProcAddress"), 1 + missing + 1) << "later names are not looked up";
    EXPECT_EQ(bus.LoadedHid(), 0);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(bus.LoadedHid(), 0);
}

// Range excludes its end, so this yields 0 to 10, one index for each entry of kEntryPoints. A name
// added to the table needs a higher end here, or it goes untested.
INSTANTIATE_TEST_SUITE_P(EachName, MissingEntryPoint, ::testing::Range(0, 11),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(kEntryPoints[info.param]);
                         });

// ---- where hid.dll comes from ----

std::string SystemDirectory() {
    char path[MAX_PATH];
    UINT n = GetSystemDirectoryA(path, MAX_PATH);
    // On success the returned count leaves out the terminating null, so it is the exact length of
    // the text.
    return std::string(path, n);
}

// hid.dll is no known DLL: loaded by bare name, a copy in the client's
// folder would be taken. The system directory only, by the search flag
// where the system has it, else by the full path.
class HidFromTheSystemDirectory : public HidBusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HidFromTheSystemDirectory, ByTheSearchFlagOrTheFullPath) {
    bool searchFlags = GetParam();
    // Hidden before the first hid_init, because the presence of AddDllDirectory is what decides
    // between the search flag and the full path.
    if (!searchFlags) bus.HideExport("AddDllDirectory");
    ASSERT_EQ(hid_init(), 0);
    EXPECT_EQ(hid_exit(), 0);
    std::vector<sim::LibraryLoad> loads = bus.LibraryLoads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_TRUE(loads[0].extended) << "LoadLibraryA searches the application's folder first";
    if (searchFlags) {
        EXPECT_EQ(loads[0].name, "hid.dll");
        EXPECT_EQ(loads[0].flags, static_cast<unsigned long>(LOAD_LIBRARY_SEARCH_SYSTEM32));
        EXPECT_EQ(bus.CallCount("GetSystemDirectoryA"), 0);
    } else {
        EXPECT_EQ(_stricmp(loads[0].name.c_str(), (SystemDirectory() + "\\hid.dll").c_str()), 0) << loads[0].name;
        EXPECT_EQ(loads[0].flags & 0x1F00ul, 0ul) << "a system without the search flags refuses them";
    }
    EXPECT_EQ(bus.CallCount("LoadLibraryA"), 0);
}

TEST_P(HidFromTheSystemDirectory, FailsCleanlyWhenTheLoadOrTheDirectoryFails) {
    if (!GetParam()) bus.HideExport("AddDllDirectory");
    // With the search flag the load itself fails; without it the directory is not known and no
    // load can be tried. Either way no load is on record, and the failure is spent by the first
    // hid_init, so the second succeeds.
    bus.FailCall(GetParam() ? "LoadLibraryExA" : "GetSystemDirectoryA");
    EXPECT_EQ(hid_init(), -1);
    EXPECT_EQ(bus.LoadedHid(), 0);
    EXPECT_EQ(bus.LibraryLoads().size(), 0u);
    EXPECT_EQ(hid_init(), 0) << "the next call binds";
    EXPECT_EQ(hid_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(System, HidFromTheSystemDirectory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithSearchFlags" : "WithoutSearchFlags");
                         });

// Client threads and stacks bind and release concurrently.
DWORD WINAPI BindAndRelease(void* path) {
    for (int i = 0; i < 200; ++i) {
        if (hid_init() != 0) return 1;
        hid_device* device = hid_open_path(static_cast<const char*>(path));
        // The init hold goes back before the device is used, so for the rest of the round the
        // device's hold is this thread's sole claim on the library. Other threads release theirs
        // meanwhile, which is the race under test. The return codes 1 to 4 tell which step failed.
        if (hid_exit() != 0) return 2;
        if (!device) return 3;
        wchar_t text[16];
        if (hid_get_manufacturer_string(device, text, 16) != 0) return 4;
        hid_close(device);
    }
    return 0;
}

TEST_F(Binding, ConcurrentHoldersNeverUseAnUnloadedLibrary) {
    sim::Device& d = bus.AddDevice(Telephony());
    const char* path = d.Config().path.c_str();
    HANDLE threads[4];
    for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, BindAndRelease, const_cast<char*>(path), 0, nullptr);
        ASSERT_NE(t, nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        // Starts at 99 so that a GetExitCodeThread that fails shows up as a wrong code and not as
        // success.
        DWORD code = 99;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(t);
    }
    EXPECT_EQ(bus.CallsAfterUnload(), 0);
    EXPECT_EQ(bus.LoadedHid(), 0);
}

}  // namespace
