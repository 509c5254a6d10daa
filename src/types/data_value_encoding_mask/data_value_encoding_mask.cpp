/*
 * Converts a one-byte presence mask to and from text, JSON and the binary form. String writes the
 * parts in a fixed order and Parse consumes them in that same order, so a change to one needs the
 * same change in the other. UnmarshalJSON hands strings to Parse and reduces numbers itself, while
 * the binary methods pass Bits to the byte codec and only add words to its error.
 */
#include "types/data_value_encoding_mask/data_value_encoding_mask.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "types/opc/json.h"

namespace velmora::data_value_encoding_mask {

namespace {
constexpr const char* kWords = "encoding mask: ";

bool TakeFront(std::string_view& s, std::string_view part) {
    if (!s.starts_with(part)) return false;
    s.remove_prefix(part.size());
    return true;
}
}  // namespace

std::string EncodingMask::String() const {
    if (Bits == 0) return "null";
    std::string s;
    if (Has(Value)) s += "Value";
    if (Has(Status)) s += "Status";
    if (Has(SourceTimestamp | SourcePicoseconds)) {
        s += "So";
        if (Has(SourceTimestamp)) s += "Ti";
        if (Has(SourcePicoseconds)) s += "Pi";
    }
    if (Has(ServerTimestamp | ServerPicoseconds)) {
        s += "Se";
        if (Has(ServerTimestamp)) s += "Ti";
        if (Has(ServerPicoseconds)) s += "Pi";
    }
    return s;
}

Error EncodingMask::Parse(std::string_view text) {
    // Cleared first because the parts below are only ORed in; text with no known part leaves 0.
    Bits = 0;
    if (text == "null") return {};
    if (TakeFront(text, "Value")) Bits |= Value;
    if (TakeFront(text, "Status")) Bits |= Status;
    if (TakeFront(text, "So")) {
        // "Ti" has to come before "Pi": SoPiTi sets only 0x10, and the "Ti" left at the front also
        // hides a "Se" group after it.
        if (TakeFront(text, "Ti")) Bits |= SourceTimestamp;
        if (TakeFront(text, "Pi")) Bits |= SourcePicoseconds;
    }
    if (TakeFront(text, "Se")) {
        if (TakeFront(text, "Ti")) Bits |= ServerTimestamp;
        if (TakeFront(text, "Pi")) Bits |= ServerPicoseconds;
    }
    return {};
}

Error EncodingMask::UnmarshalJSON(std::string_view json) {
    auto v = opc::ParseJSON(json);
    if (!v) return v.error();
    if (v->is_string()) return Parse(v->get_ref<const std::string&>());
    if (v->is_number_unsigned()) {
        Bits = static_cast<uint8_t>(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
        // -1 wraps to 64 one bits and gives 0xFF.
        Bits = static_cast<uint8_t>(static_cast<uint64_t>(v->get<int64_t>()));
    } else if (v->is_number_float()) {
        // A fraction is cut off; numbers beyond the 64-bit range keep no low bits.
        double d = std::trunc(v->get<double>());
        // The range test comes before the cast, since casting a double that int64_t cannot hold is
        // undefined; -1.5 gives -1 and then 0xFF.
        Bits = (std::isfinite(d) && std::fabs(d) < 9.2e18) ? static_cast<uint8_t>(static_cast<int64_t>(d)) : 0;
    } else {
        return Error::Text("invalid json");
    }
    return {};
}

opc::Result EncodingMask::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = opc::Codec<uint8_t>::Encode(buf, off, Bits);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}

opc::Result EncodingMask::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    auto r = opc::Codec<uint8_t>::Decode(buf, off, Bits);
    if (!r) return opc::Fail(kWords, r.error());
    return r;
}

}  // namespace velmora::data_value_encoding_mask
