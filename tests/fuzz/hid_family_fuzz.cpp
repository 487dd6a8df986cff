// The hid_* family's inputs: a device whose path, strings and report
// lengths the input gives, found by enumeration with any filter, opened by
// any path; reports of any length written, sent and received; input
// reports of any length read into callers' buffers of any size; strings
// read into buffers of any length. Every buffer is exactly the size the
// caller says, so that a byte past it is caught.
#include "fuzz_input.h"

#include <memory>

#include "qmhost/hid.h"
#include "sim/sim_bus.h"

namespace {

// A caller's buffer of exactly n bytes (n may be 0).
struct Buffer {
    // A size of 0 still allocates one byte, so the pointer is never null, while `size` keeps the 0
    // that the calls are given.
    explicit Buffer(size_t n) : bytes(new unsigned char[n ? n : 1]), size(n) {}
    std::unique_ptr<unsigned char[]> bytes;
    size_t size;
};

}  // namespace

// Results of the hid_* calls go unchecked except where a pointer is needed to go on: a run fails
// by crashing or by a checker's report, not by a wrong answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sim::Bus bus;
    // The config below takes raw pointers into these strings, so they are locals of the whole run
    // and not temporaries.
    const std::wstring product = fuzz::Text(in, 300), manufacturer = fuzz::Text(in, 40), serial = fuzz::Text(in, 40);
    sim::DeviceConfig c;
    c.vendorId = in.ConsumeIntegral<unsigned short>();
    c.productId = in.ConsumeIntegral<unsigned short>();
    c.path = in.ConsumeBool() ? sim::HidPath(c.vendorId, c.productId, in.ConsumeIntegralInRange<int>(-1, 300))
                              : in.ConsumeRandomLengthString(400);
    // The free-form path drawn above can come out empty, and the device then gets a path made from
    // its ids.
    if (c.path.empty()) c.path = sim::HidPath(c.vendorId, c.productId);
    c.usagePage = in.ConsumeBool() ? 0x000B : in.ConsumeIntegral<unsigned short>();
    c.usage = in.ConsumeIntegral<unsigned short>();
    // Report lengths stop at 80 while the loop below draws up to 100 bytes, so reports both
    // shorter and longer than declared occur.
    c.inputReportLength = in.ConsumeIntegralInRange<unsigned short>(0, 80);
    c.outputReportLength = in.ConsumeIntegralInRange<unsigned short>(0, 80);
    c.featureReportLength = in.ConsumeIntegralInRange<unsigned short>(0, 80);
    if (in.ConsumeBool()) c.product = product.c_str();
    if (in.ConsumeBool()) c.manufacturer = manufacturer.c_str();
    if (in.ConsumeBool()) c.serial = serial.c_str();
    c.capsReadable = in.ConsumeBool();
    sim::Device& d = bus.AddDevice(c);
    d.SetIndexedString(in.ConsumeIntegralInRange<int>(0, 8), product.c_str());

    hid_init();
    // An id of 0 matches any device. The vendor is otherwise the device's own, but a drawn product
    // id may match nothing and leave the list null.
    hid_device_info* list =
        hid_enumerate(in.ConsumeBool() ? 0 : c.vendorId, in.ConsumeBool() ? 0 : in.ConsumeIntegral<unsigned short>());
    // Copied before the list is freed, because `list->path` belongs to the list.
    std::string path = list && list->path ? list->path : c.path;
    hid_free_enumeration(list);
    if (in.ConsumeBool()) path = in.ConsumeRandomLengthString(300);
    hid_device* device = hid_open_path(path.c_str());
    // The second attempt goes by ids. The serial may be one the device was never given, since
    // setting it above was a separate draw.
    if (!device && in.ConsumeBool()) device = hid_open(c.vendorId, c.productId, in.ConsumeBool() ? serial.c_str() : nullptr);

    // Choosing the step takes at least one byte of input, so the loop ends even when a step draws
    // nothing more.
    while (device && in.remaining_bytes()) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: {
            std::vector<unsigned char> report = fuzz::Bytes(in, 100);
            Buffer b(report.size());
            // An empty vector's data() may be null, which memcpy must not be given even for zero
            // bytes.
            if (!report.empty()) memcpy(b.bytes.get(), report.data(), report.size());
            hid_write(device, b.bytes.get(), b.size);
            break;
        }
        case 1: {
            std::vector<unsigned char> report = fuzz::Bytes(in, 100);
            d.PushInput(report);
            // Drawn apart from the report's length, so a 64-byte report may meet a 10-byte buffer.
            // The timeout of 0 keeps the read from waiting.
            Buffer b(in.ConsumeIntegralInRange<size_t>(0, 100));
            hid_read_timeout(device, b.bytes.get(), b.size, 0);
            break;
        }
        case 2: {
            std::vector<unsigned char> reply = fuzz::Bytes(in, 100);
            const unsigned char id = reply.empty() ? 0 : reply[0];
            d.SetFeatureReply(id, reply);
            Buffer b(in.ConsumeIntegralInRange<size_t>(0, 100));
            // The first byte tells the call which report to fetch: a reply of 05 11 22 is stored
            // under 5 and asked for as 5.
            if (b.size) b.bytes[0] = id;
            hid_get_feature_report(device, b.bytes.get(), b.size);
            break;
        }
        case 3: {
            std::vector<unsigned char> report = fuzz::Bytes(in, 100);
            Buffer b(report.size());
            if (!report.empty()) memcpy(b.bytes.get(), report.data(), report.size());
            hid_send_feature_report(device, b.bytes.get(), b.size);
            break;
        }
        case 4: {
            // Counts wide characters, not bytes, as the string calls expect.
            const size_t chars = in.ConsumeIntegralInRange<size_t>(0, 300);
            std::unique_ptr<wchar_t[]> text(new wchar_t[chars ? chars : 1]);
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: hid_get_product_string(device, text.get(), chars); break;
            case 1: hid_get_manufacturer_string(device, text.get(), chars); break;
            case 2: hid_get_serial_number_string(device, text.get(), chars); break;
            // Indexes run from -2 to 8 though one string was set above, so negative and unset ones
            // are asked for too.
            default: hid_get_indexed_string(device, in.ConsumeIntegralInRange<int>(-2, 8), text.get(), chars); break;
            }
            break;
        }
        case 5: hid_set_nonblocking(device, in.ConsumeBool()); break;
        default: {
            const wchar_t* text = hid_error(device);
            if (text) wcslen(text);
            break;
        }
        }
    }
    // The device is closed before hid_exit, and both come before `bus`, a local, is destroyed on
    // return.
    hid_close(device);
    hid_exit();
    return 0;
}
