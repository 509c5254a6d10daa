/*
 * Converts attribute ids to and from JSON; unnamed values survive the trip because the reader
 * strips quotes and falls back to decimals.
 */
#include "messages/enums/attribute_id.h"

namespace velmora::attribute_id {

[[nodiscard]] std::expected<std::string, Error> MarshalJSON(AttributeId v) { return "\"" + String(v) + "\""; }

Error UnmarshalJSON(std::string_view raw, AttributeId& v) {
    auto p = enums::ParseNameOrDecimal(Names, enums::TrimQuotes(raw));
    if (!p.Err) v = static_cast<AttributeId>(p.Value);
    return p.Err;
}

}  // namespace velmora::attribute_id
