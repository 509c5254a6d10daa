#pragma once
// The node stores index the nodes of namespace 0 with a small numeric id, written
// canonically ("i=" and the number without leading zeros), by that number in an array:
// the standard address space is almost all such nodes, and an index into one array costs
// a lookup a fraction of hashing the text and the hashed map's scattered memory visits.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::ui {

// The ids below this number are indexed directly.
inline constexpr uint32_t kDirectNumbers = 1u << 16;

// The number of an id that the stores index directly, or -1. One to five digits after
// "i=", tested as unsigned differences so each character costs one compare: every read
// and every browsed reference asks this.
inline int64_t DirectNumber(std::string_view id) {
    const size_t size = id.size();
    if (size - 3 > 4 || id[0] != 'i' || id[1] != '=') return -1;
    // "i=0" alone; any other leading zero is a text of its own and stays in the map.
    if (id[2] == '0' && size > 3) return -1;
    uint32_t n = 0;
    for (size_t i = 2; i < size; ++i) {
        const uint32_t d = static_cast<uint32_t>(static_cast<unsigned char>(id[i])) - '0';
        if (d > 9) return -1;
        n = n * 10 + d;
    }
    return n < kDirectNumbers ? static_cast<int64_t>(n) : -1;
}

}  // namespace velmora::ui
