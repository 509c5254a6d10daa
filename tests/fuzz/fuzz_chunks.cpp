// libFuzzer target: a stream of hostile chunks read by a server's secure channel.
#include <cstdio>
#include <cstdlib>

#include "chunks_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto fault = velmora::fuzz::CheckChunks(std::span<const uint8_t>(data, size));
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
