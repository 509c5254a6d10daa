/*
 * Turns a policy URI into a short label, either the known name or a cleaned copy of the text.
 */
#include "stack/uapolicy/name.h"

#include <array>

namespace velmora::uapolicy {

std::string Name(const opc::ByteString& securityPolicyURI) {
    if (!securityPolicyURI) return "<nil>";
    std::string_view uri(reinterpret_cast<const char*>(securityPolicyURI->data()), securityPolicyURI->size());
    static constexpr std::array known{NoneURI, Basic128Rsa15URI, Basic256URI, Basic256Sha256URI,
                                      Aes128Sha256RsaOaepURI, Aes256Sha256RsaPssURI};
    // The cut relies on each listed URI starting with PolicyURIPrefix.
    for (auto k : known)
        if (uri == k) return std::string(k.substr(PolicyURIPrefix.size()));
    // An unknown text: printable ASCII only, at most 64 bytes.
    constexpr size_t maxLen = 64;
    std::string out;
    for (size_t i = 0; i < uri.size() && out.size() < maxLen; ++i) {
        // The limit counts bytes, so a two-byte UTF-8 character becomes two question marks.
        unsigned char c = static_cast<unsigned char>(uri[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace velmora::uapolicy
