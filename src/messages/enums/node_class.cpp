/*
 * Reads and writes node class masks as JSON text; 256 prints as "Invalid", which the reader
 * refuses as neither name nor decimal.
 */
#include "messages/enums/node_class.h"

namespace velmora::node_class {

enums::Parsed<NodeClass> Parse(std::string_view text) {
    return enums::As<NodeClass>(enums::ParseBitSet(Whole, Bits, text));
}

[[nodiscard]] std::expected<std::string, Error> MarshalJSON(NodeClass v) { return "\"" + String(v) + "\""; }

Error UnmarshalJSON(std::string_view raw, NodeClass& v) { return enums::AssignIfRead(Parse(raw), v); }

}  // namespace velmora::node_class
