// libFuzzer target: any registered message or record decoded from hostile bytes.
#include <cstdio>
#include <cstdlib>

#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto fault = velmora::fuzz::CheckMessage(std::span<const uint8_t>(data, size));
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
