/*
 * Converts history update kinds to and from text and JSON; the JSON functions handle the quotes
 * and leave name lookup to the text ones. Writing refuses a value without a name, while reading
 * accepts any bare 32-bit number.
 */
#include "messages/enums/perform_update_type.h"

#include "types/opc/text.h"

namespace velmora::perform_update_type {

[[nodiscard]] std::expected<std::string, Error> MarshalText(PerformUpdateType v) {
    auto n = enums::NameOf(Names, static_cast<uint32_t>(v));
    if (!n) return std::unexpected(Error::Text("invalid value " + std::to_string(static_cast<uint32_t>(v))));
    return std::string(*n);
}

Error UnmarshalText(std::string_view text, PerformUpdateType& v) {
    auto n = enums::ValueOf(Names, text);
    if (!n) return Error::Text("invalid token " + std::string(text));
    v = static_cast<PerformUpdateType>(*n);
    return {};
}

[[nodiscard]] std::expected<std::string, Error> MarshalJSON(PerformUpdateType v) {
    auto t = MarshalText(v);
    if (!t) return t;
    return "\"" + *t + "\"";
}

Error UnmarshalJSON(std::string_view raw, PerformUpdateType& v) {
    // Quotes decide the path: bare 2 reads as Replace, but 2 in quotes is looked up as a name and
    // fails.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return UnmarshalText(raw.substr(1, raw.size() - 2), v);
    auto d = opc::ParseUint(raw, 32);
    if (d.Err) return d.Err;
    v = static_cast<PerformUpdateType>(d.Value);
    return {};
}

}  // namespace velmora::perform_update_type
