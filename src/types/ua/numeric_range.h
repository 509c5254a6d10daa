#pragma once
// NumericRange: the part of an array, a String or a ByteString that a client asks for by
// an index range text such as "2", "1:3" or "0:1,2:4".
//
// One grammar for every user of a range: a dimension is one index ("i") or two joined by
// a colon ("i:j", i < j), each a whole non-negative number that fits a signed 32-bit
// integer; dimensions are separated by commas. The last range of a String or ByteString
// value (a scalar, or the elements of an array of them) selects bytes of the text.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace velmora::ua {

struct Variant;

// The indexes Low to High of one dimension, both included.
struct RangeDimension {
    uint32_t Low = 0;
    uint32_t High = 0;
    bool operator==(const RangeDimension&) const = default;
};

struct NumericRange {
    std::vector<RangeDimension> Dimensions;  // one per comma-separated part, never empty

    // The range of a text; any text outside the grammar (an empty one included) is an
    // error carrying BadIndexRangeInvalid.
    [[nodiscard]] static std::expected<NumericRange, Error> Parse(std::string_view text);
};

// The number of dimensions of a well-formed range text, without keeping them; an error
// carrying BadIndexRangeInvalid for any other text.
[[nodiscard]] std::expected<size_t, Error> RangeDimensionCount(std::string_view text);

// The part of `v` that `range` selects, of the same type: an array keeps its shape (a
// matrix its dimensions, each cut to the range), a String or ByteString its bytes from
// Low to High. A High past the end stops at the end. Errors carry a status:
// BadIndexRangeNoData when the range starts past the end of the value (or the value is
// null, or an empty or null array), BadIndexRangeInvalid when the range does not fit the
// value's shape (a scalar of another type, more or fewer dimensions than the value has).
[[nodiscard]] std::expected<Variant, Error> ApplyRange(const Variant& v, const NumericRange& range);

}  // namespace velmora::ua
