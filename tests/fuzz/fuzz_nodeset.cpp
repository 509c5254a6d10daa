// libFuzzer target: a nodeset XML document read and loaded into a fresh namespace.
#include <cstdio>
#include <cstdlib>

#include "nodeset_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto fault = velmora::fuzz::CheckNodeSet(std::span<const uint8_t>(data, size));
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
