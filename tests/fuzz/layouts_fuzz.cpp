// Fuzzed report descriptors through the test parser (sim_hidp): a device
// whose collection and fields (type, report number, usage, bit offset and
// size, flags) the input gives, read as a telephony layout and as a
// family's declared layout; then input reports of any length decoded and
// tracked, and every output report built and written.
#include "fuzz_input.h"

#include <memory>

#include "hid/parser.h"
#include "qmhost/hid.h"
#include "sim/sim_bus.h"
#include "sim/sim_hidp.h"
#include "stacks/declared_layout.h"
#include "stacks/telephony_layout.h"

namespace {

// Usages near the ones the layouts look for, so that most fields matter.
const unsigned short kPages[] = {0x0B, 0x08, 0x0C, 0xFF00, 0x00, 0x01};
const unsigned short kUsages[] = {0x01, 0x05, 0x20, 0x26, 0x2F, 0x09, 0x17, 0x18, 0x21, 0x07};

unsigned short Pick(FuzzedDataProvider& in, const unsigned short* table, size_t n) {
    return in.ConsumeBool() ? table[in.ConsumeIntegralInRange<size_t>(0, n - 1)] : in.ConsumeIntegral<unsigned short>();
}

// A family's own reports for each indicator alone, as a family table gives them.
const QM::DescribedIndicator kFamilyTable[] = {
    {QM::kIndicatorRing, {0x02, 0x04, 0x00}, 3},
    {QM::kIndicatorOffHook, {0x02, 0x01, 0x00}, 3},
    {QM::kIndicatorMute, {0x03, 0x01, 0x00}, 3},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    auto description = std::make_shared<sim::UsageDescription>();
    description->page = in.ConsumeBool() ? 0x0B : Pick(in, kPages, sizeof(kPages) / sizeof(kPages[0]));
    description->usage = in.ConsumeBool() ? 0x05 : Pick(in, kUsages, sizeof(kUsages) / sizeof(kUsages[0]));
    const size_t fields = in.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < fields; ++i) {
        sim::UsageField f;
        f.type = static_cast<HIDP_REPORT_TYPE>(in.ConsumeIntegralInRange<int>(0, 2));
        f.reportId = in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned char>(0, 4) : in.ConsumeIntegral<unsigned char>();
        f.page = Pick(in, kPages, sizeof(kPages) / sizeof(kPages[0]));
        f.usage = Pick(in, kUsages, sizeof(kUsages) / sizeof(kUsages[0]));
        f.bitOffset = in.ConsumeIntegralInRange<unsigned short>(0, 64);
        f.bitSize = in.ConsumeIntegralInRange<unsigned short>(1, 16);
        f.latched = in.ConsumeBool();
        f.value = in.ConsumeBool();
        f.relative = in.ConsumeBool();
        f.constant = in.ConsumeBool();
        description->fields.push_back(f);
    }
    // One numbering for the whole device, as a descriptor has it.
    bool numbered = false;
    for (const sim::UsageField& f : description->fields) numbered = numbered || f.reportId != 0;
    if (numbered) {
        for (sim::UsageField& f : description->fields)
            if (f.reportId == 0) f.reportId = 1;
    }

    sim::Bus bus;
    sim::DeviceConfig base;
    base.path = sim::HidPath(0x047F, 0xC056, 0);
    base.vendorId = 0x047F;
    base.productId = 0xC056;
    sim::Device& device = bus.AddDevice(sim::UsageDevice(base, *description));
    const std::string path = device.Config().path;

    std::vector<std::vector<unsigned char>> reports;
    while (in.remaining_bytes() && reports.size() < 16) reports.push_back(fuzz::Bytes(in, 70));
    const unsigned values = in.ConsumeIntegralInRange<unsigned>(0, QM::kAllIndicators);

    qm::hid::Parser parser;
    if (parser.Bind()) {
        QM::TelephonyLayout layout;
        layout.Read(parser, path.c_str());
        unsigned char controls = 0;
        for (const auto& r : reports) {
            std::unique_ptr<unsigned char[]> exact(new unsigned char[r.size() ? r.size() : 1]);
            if (!r.empty()) memcpy(exact.get(), r.data(), r.size());
            QM::ControlStates states;
            layout.Decode(exact.get(), static_cast<int>(r.size()), &states);
            QM::ControlEvents events;
            layout.Track(exact.get(), static_cast<int>(r.size()), &controls, &events);
        }
        for (int i = 0; i < layout.OutputCount(); ++i) {
            size_t length = 0;
            layout.BuildOutput(i, values, &length);
        }
    }

    QM::DeclaredLayout declared;
    declared.ReadCandidate(path.c_str());
    declared.Choose(kFamilyTable, sizeof(kFamilyTable) / sizeof(kFamilyTable[0]));
    for (const auto& r : reports) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[r.size() ? r.size() : 1]);
        if (!r.empty()) memcpy(exact.get(), r.data(), r.size());
        QM::ControlEvents events;
        declared.Track(exact.get(), static_cast<int>(r.size()), &events);
    }
    if (declared.Drives()) {
        if (hid_device* open = hid_open_path(path.c_str())) {
            declared.Show(open, QM::kAllIndicators, values);
            hid_close(open);
        }
    }
    return 0;
}
