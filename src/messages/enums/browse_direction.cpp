#include "messages/enums/browse_direction.h"

namespace velmora::browse_direction {

namespace {
// The reader also knows the name that printing gives the first value past the named
// ones, so a printed 3 reads back as 3.
constexpr enums::Name ReadNames[] = {{0, "Forward"}, {1, "Inverse"}, {2, "Both"}, {3, "Invalid"}};
}  // namespace

enums::Parsed<BrowseDirection> Parse(std::string_view text) {
    return enums::As<BrowseDirection>(enums::ParseNameOrDecimal(ReadNames, enums::TrimQuotes(text)));
}

Error UnmarshalJSON(std::string_view raw, BrowseDirection& v) { return enums::AssignIfRead(Parse(raw), v); }

}  // namespace velmora::browse_direction
