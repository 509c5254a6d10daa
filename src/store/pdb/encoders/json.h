#pragma once
// The JSON encoder of stored documents. Its bytes are fixed, since stored files and their
// seals are compared and exchanged as they are:
// - map members in ascending byte order of their keys, record fields in field order;
// - compact: no white space and no final line feed; indented: a line per member or
//   element, one blank after a colon, empty objects and arrays as {} and [];
// - in texts, < > & U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029, '"' and '\' and
//   the control characters escaped (\b \f \n \r \t, others \u00XX), and each byte that
//   begins no valid UTF-8 sequence as \ufffd;
// - numbers in the shortest form that reads back to the same double: plain for
//   1e-6 <= |x| < 1e21, else d.ddde±N without leading zeros in N; -0 as -0; NaN and the
//   infinities fail.
// The reader takes any JSON text whose top level is an object or null (null gives the
// empty document); every number becomes the double its text names, and the last of
// repeated members wins.
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store/pdb/encoders/encoder.h"
#include "store/pdb/value.h"

namespace velmora::pdb::encoders {

// How deeply maps and lists may nest, in both directions; deeper text or values fail
// rather than exhaust the stack.
inline constexpr int MaxDepth = 1000;

class JsonT final : public EncoderT {
public:
    std::expected<std::string, Error> Marshal(const Doc& v) const override;
    std::expected<std::string, Error> Marshal(const Record& v) const override;
    std::expected<std::string, Error> MarshalIndent(const Doc& v, std::string_view prefix,
                                                    std::string_view indent) const override;
    std::expected<std::string, Error> MarshalIndent(const Record& v, std::string_view prefix,
                                                    std::string_view indent) const override;
    Error Unmarshal(std::string_view bytes, Doc& dest) const override;
};

// The encoder every store of the program is given.
extern const JsonT Json;

// The writer's pieces, for callers that need one value's text.
std::expected<std::string, Error> MarshalValue(const Value& v);
// A number's text as the writer puts it; NaN and the infinities fail.
std::expected<std::string, Error> NumberText(double d);
// A text as a JSON string, quotes included.
std::string QuoteText(std::string_view s);

}  // namespace velmora::pdb::encoders
