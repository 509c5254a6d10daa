// libFuzzer target: a store query's where text, parsed and evaluated on a fixed document.
#include <cstdio>
#include <cstdlib>

#include "conditions_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto fault = velmora::fuzz::CheckCondition(std::span<const uint8_t>(data, size));
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
