// The client's values: Control and Query with any item and value byte (the
// audio-device text of any length and content among them), on a host with
// no stack or with any stack selected; and the device choice's names set
// and matched against interfaces whose product strings the input gives.
#include "fuzz_input.h"

#include <memory>

#include "qmhost/qmhost.h"
#include "sim/sim_bus.h"
#include "stacks/device_choice.h"

namespace {

class Callback : public IQMHostCallback {
public:
    void OnCallAction(int, int) override {}
    void OnStatusChanged(int, const unsigned char*) override {}
};

const char* const kStacks[] = {kStackIdJabra, kStackIdLogitech, kStackIdRevolabs, kStackIdTelephony, "", "0"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sim::Bus bus;
    const std::wstring product = fuzz::Text(in, 80);
    sim::DeviceConfig c;
    c.vendorId = 0x0B0E;
    c.productId = 0x0420;
    c.path = sim::HidPath(c.vendorId, c.productId, 3);
    c.usagePage = 0x000B;
    c.usage = 0x0005;
    c.inputReportLength = 3;
    c.outputReportLength = 3;
    c.product = product.c_str();
    bus.AddDevice(c);

    // The device choice by itself: any name against the interface.
    {
        QM::DeviceChoice choice;
        const std::wstring name = fuzz::Text(in, 1100);
        choice.Set(in.ConsumeBool() ? name.c_str() : nullptr);
        choice.Active();
        choice.Took(in.ConsumeBool() ? c.path.c_str() : nullptr);
        choice.Holds(c.path.c_str());
    }

    Callback callback;
    IQMHost* host = CreateQMHost(&callback);
    if (!host) return 0;
    if (in.ConsumeBool()) {
        const size_t pick = in.ConsumeIntegralInRange<size_t>(0, sizeof(kStacks) / sizeof(kStacks[0]));
        const std::string id = pick < sizeof(kStacks) / sizeof(kStacks[0]) ? kStacks[pick]
                                                                           : in.ConsumeRandomLengthString(40);
        host->SelectStack(id.c_str());
    }
    int steps = 0;
    while (in.remaining_bytes() && ++steps < 24) {
        const int item = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, 4) : in.ConsumeIntegral<int>();
        if (item == HostItemAudioDevice && in.ConsumeBool()) {
            // This item's value is text, null-terminated: as a client's
            // buffer, exactly its characters and the terminator.
            std::wstring text = fuzz::Text(in, 1100);
            std::unique_ptr<wchar_t[]> exact(new wchar_t[text.size() + 1]);
            for (size_t i = 0; i < text.size(); ++i) exact[i] = text[i] ? text[i] : L'x';
            exact[text.size()] = 0;
            host->Control(item, reinterpret_cast<const unsigned char*>(exact.get()));
        } else if (item == HostItemAudioDevice) {
            host->Control(item, nullptr);
        } else if (in.ConsumeBool()) {
            const unsigned char value = in.ConsumeIntegral<unsigned char>();
            host->Control(item, in.ConsumeBool() ? &value : nullptr);
        } else {
            unsigned char value = 0;
            host->Query(item, in.ConsumeBool() ? &value : nullptr);
        }
    }
    host->IsReady();
    DestroyQMHost(host);
    return 0;
}
