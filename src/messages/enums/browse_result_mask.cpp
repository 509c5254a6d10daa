/*
 * Reads and writes the mask as JSON text; writing drops bits above the six, so 65 comes out as
 * "ReferenceTypeId" and reads back as 1.
 */
#include "messages/enums/browse_result_mask.h"

namespace velmora::browse_result_mask {

enums::Parsed<BrowseResultMask> Parse(std::string_view text) {
    return enums::As<BrowseResultMask>(enums::ParseBitSet(Whole, Bits, text));
}

[[nodiscard]] std::expected<std::string, Error> MarshalJSON(BrowseResultMask v) { return "\"" + String(v) + "\""; }

Error UnmarshalJSON(std::string_view raw, BrowseResultMask& v) { return enums::AssignIfRead(Parse(raw), v); }

}  // namespace velmora::browse_result_mask
