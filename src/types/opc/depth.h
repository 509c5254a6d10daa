#pragma once
// One bound on how deeply the recursive decoders may nest within one another.
//
// Variants hold variants, data values and diagnostic infos; data values hold variants;
// diagnostic infos hold diagnostic infos. Every decoder of those types opens a
// DepthGuard on entry, and all of them count on one per-thread counter, so a chain that
// mixes the types is bounded as a whole. A hostile message made of nothing but nesting
// headers then fails with NestingTooDeep() long before the stack is at risk.
#include <cstddef>

#include "platform/error.h"

namespace velmora::opc {

// Far beyond any real value, far below what the stack can take under the sanitizers.
inline constexpr int kMaxNesting = 100;

// The error of a value nested deeper than kMaxNesting: "nesting too deep".
inline const Error& NestingTooDeep() {
    static const Error e = Error::Text("nesting too deep");
    return e;
}

class DepthGuard {
public:
    DepthGuard() { ++Depth(); }
    ~DepthGuard() { --Depth(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

    // True when this guard's level lies beyond the limit; the caller then fails.
    bool TooDeep() const { return Depth() > kMaxNesting; }
    // The current nesting level of this thread (0 outside any guarded decoder).
    static int Level() { return Depth(); }

private:
    static int& Depth() {
        // Per thread: a decode runs on one thread and nests only within itself.
        thread_local int depth = 0;
        return depth;
    }
};

}  // namespace velmora::opc
