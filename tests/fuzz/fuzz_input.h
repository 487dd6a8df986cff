// What the fuzz targets share: the fuzzer's bytes taken apart field by field
// (clang's FuzzedDataProvider), and the simulated bus under each run.
#ifndef QMHOST_TESTS_FUZZ_FUZZ_INPUT_H
#define QMHOST_TESTS_FUZZ_FUZZ_INPUT_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// Bytes of a length the input gives (at most `most`).
inline std::vector<unsigned char> Bytes(FuzzedDataProvider& in, size_t most) {
    return in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, most));
}

// Wide text of a length the input gives, each character any 16-bit value
// (what a device's UTF-16 string may hold).
inline std::wstring Text(FuzzedDataProvider& in, size_t most) {
    std::wstring text;
    size_t n = in.ConsumeIntegralInRange<size_t>(0, most);
    for (size_t i = 0; i < n && in.remaining_bytes(); ++i) text += static_cast<wchar_t>(in.ConsumeIntegral<uint16_t>());
    return text;
}

}  // namespace fuzz

#endif  // QMHOST_TESTS_FUZZ_FUZZ_INPUT_H
