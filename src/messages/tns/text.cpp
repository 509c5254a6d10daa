/*
 * Shortens URIs and byte strings for debug texts, with BaseStringsText printing what BaseStrings
 * collects by running BaseString on each element.
 */
#include "messages/tns/text.h"

namespace velmora::tns {

std::string BaseString(std::string_view s) {
    if (s.empty()) return ".";
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    // Input that was empty from the start has already returned ".", so only a text of slashes gets
    // here.
    if (s.empty()) return "/";
    auto slash = s.rfind('/');
    return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

std::vector<std::string> BaseStrings(const opc::List<opc::String>& list) {
    std::vector<std::string> out;
    if (!list) return out;
    out.reserve(list->size());
    // A null element becomes an empty view and prints as ".", so positions are kept.
    for (const auto& e : *list) out.push_back(BaseString(e ? *e : std::string_view()));
    return out;
}

std::string BaseStringsText(const opc::List<opc::String>& list) {
    auto parts = BaseStrings(list);
    std::string s = "[";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) s += ' ';
        s += parts[i];
    }
    return s + "]";
}

std::string LengthText(const opc::ByteString& b) { return std::to_string(b ? b->size() : 0); }

}  // namespace velmora::tns
