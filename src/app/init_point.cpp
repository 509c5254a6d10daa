/*
 * Turns the InstallPath setting into a folder prefix ending in "/". DefPath passes a failed
 * settings load on as it is, and CleanPath works on the text alone, without looking at the file
 * system.
 */
#include "app/init_point.h"

#include <vector>

namespace velmora::init_point {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view el = path.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            // ".." cancels the element before it unless that is itself a kept "..": "a/../../b"
            // gives "../b", while "/../b" gives "/b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(el);  // above the root there is only the root
            continue;
        }
        parts.push_back(el);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::expected<std::string, Error> DefPath(const std::expected<settings::Settings, Error>& s) {
    if (!s) return std::unexpected(s.error());
    if (!s->Present()) return std::string("./");
    auto v = s->Get(InstallPathKey);
    if (!v) return std::unexpected(Error::Text("settings " + s->Path() + ": no value " + std::string(InstallPathKey)));
    std::string p = CleanPath(*v);
    // CleanPath gives at least ".", so back() has a character to read.
    if (p.back() != '/') p += '/';  // the root already ends in one
    return p;
}

}  // namespace velmora::init_point
