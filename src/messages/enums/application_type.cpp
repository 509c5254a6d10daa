/*
 * Writes an application type as its quoted JSON name and reads it back from that name or a bare
 * digit, both names going through the header's table.
 */
#include "messages/enums/application_type.h"

namespace velmora::application_type {

[[nodiscard]] std::expected<std::string, Error> MarshalJSON(ApplicationType v) {
    auto n = enums::NameOf(Names, static_cast<uint32_t>(v));
    if (!n) return std::unexpected(Error::Text("invalid application type " + String(v)));
    return "\"" + std::string(*n) + "\"";
}

Error UnmarshalJSON(std::string_view raw, ApplicationType& v) {
    // Only the exact forms are accepted: "02" or " 2" are not a value here.
    if (raw.size() == 1 && raw[0] >= '0' && raw[0] <= '3') {
        // The range check above keeps this cast on named values: '2' minus '0' is 2,
        // ClientAndServer.
        v = static_cast<ApplicationType>(raw[0] - '0');
        return {};
    }
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        if (auto n = enums::ValueOf(Names, raw.substr(1, raw.size() - 2))) {
            v = static_cast<ApplicationType>(*n);
            return {};
        }
    }
    return Error::Text("invalid json " + std::string(raw));
}

}  // namespace velmora::application_type
