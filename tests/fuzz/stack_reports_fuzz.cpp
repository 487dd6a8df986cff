// The families' described bytes: any run of input reports, of any length,
// handed to each family's rules as its reader hands them over, with the
// call state and mute the input gives; and the command plans for each kind
// of work from the state the reports left.
#include "fuzz_input.h"

#include <memory>

#include "stacks/jabra.h"
#include "stacks/logitech.h"
#include "stacks/revolabs.h"
#include "stacks/telephony.h"

namespace QM {

// The fuzz target's way in (the tests' probe is theirs).
struct StackProbe {
    template <typename S>
    static void Run(S& s, FuzzedDataProvider& in) {
        {
            qm::ScopedLock lock(s.m_core.stateLock);
            s.m_core.callState = in.ConsumeIntegralInRange<int>(0, 3);
            s.m_core.muteState = in.ConsumeIntegralInRange<int>(0, 2);
            s.m_core.lastButtons = in.ConsumeIntegral<unsigned char>();
        }
        while (in.remaining_bytes()) {
            std::vector<unsigned char> report = fuzz::Bytes(in, 80);
            // The reader's buffer is the report's own size: reading past it
            // is caught.
            std::unique_ptr<unsigned char[]> exact(new unsigned char[report.size() ? report.size() : 1]);
            if (!report.empty()) memcpy(exact.get(), report.data(), report.size());
            ReportOutcome out;
            s.HandleReport(exact.get(), static_cast<int>(report.size()), out);
        }
        for (unsigned work : {kWorkCall, kWorkMute, kWorkArrival}) {
            CommandPlan plan;
            qm::ScopedLock lock(s.m_core.stateLock);
            s.Plan(work, plan);
        }
    }
};

}  // namespace QM

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
        QM::CQMHostStackJabra s;
        QM::StackProbe::Run(s, in);
        break;
    }
    case 1: {
        QM::CQMHostStackLogitech s;
        QM::StackProbe::Run(s, in);
        break;
    }
    case 2: {
        QM::CQMHostStackRevolabs s;
        QM::StackProbe::Run(s, in);
        break;
    }
    default: {
        QM::CQMHostStackTelephony s;
        QM::StackProbe::Run(s, in);
        break;
    }
    }
    return 0;
}
