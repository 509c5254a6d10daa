#pragma once
// What the nodeset fuzz target checks on every input, shared with the unit test that
// replays the kept inputs: a document loads into a fresh namespace or fails with an error
// text, without crashing, hanging or allocating without bound (libFuzzer's memory limit
// catches the last).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/node_provider_static/nodeset.h"

namespace velmora::fuzz {

// Empty on success, otherwise what went wrong.
inline std::string CheckNodeSet(std::span<const uint8_t> data) {
    const std::string_view doc(reinterpret_cast<const char*>(data.data()), data.size());
    auto ns = node_provider_static::New(64);
    const Error e = node_provider_static::UnmarshalXML(*ns, doc);
    if (e && e.Message().empty()) return "a failed load without an error text";
    return "";
}

}  // namespace velmora::fuzz
