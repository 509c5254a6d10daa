/*
 * Resolves a folder's options in one left-to-right walk of its path, laying each matching entry
 * over a copy of the default.
 */
#include "store/pdb/options.h"

namespace velmora::pdb {

OptionsInstT OptionsT::CalcOption(std::string_view folder) const {
    OptionsInstT out = Opt;
    std::string prefix;
    size_t at = 0;
    for (bool first = true;; first = false) {
        size_t end = folder.find('/', at);
        std::string_view elem = folder.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!first) prefix += '/';
        prefix += elem;
        if (auto it = Direct.find(prefix); it != Direct.end()) {
            const OptionsInstT& e = it->second;
            if (!e.PK.empty()) out.PK = e.PK;
            if (!e.Tag.empty()) out.Tag = e.Tag;
            if (!e.SecureKey.empty()) out.SecureKey = e.SecureKey;
            if (e.Encoder) out.Encoder = e.Encoder;
            // Copied untested, since a bool has no unset state: an entry giving only a PK turns
            // inherited encryption off.
            out.Encryption = e.Encryption;
        }
        // Must come before the step below, where npos + 1 wraps to 0 and would restart the walk.
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return out;
}

}  // namespace velmora::pdb
