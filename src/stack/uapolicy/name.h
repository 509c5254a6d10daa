#pragma once

#include <string>
#include <string_view>

#include "types/opc/codec.h"

namespace velmora::uapolicy {

// The policy URIs this server knows, compared whole and byte for byte.
inline constexpr std::string_view PolicyURIPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";
inline constexpr std::string_view NoneURI = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view Basic128Rsa15URI = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
inline constexpr std::string_view Basic256URI = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
inline constexpr std::string_view Basic256Sha256URI = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view Aes128Sha256RsaOaepURI =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr std::string_view Aes256Sha256RsaPssURI =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";

// Short name of a policy for trace lines: the text after "#" of a known URI. Anything else
// comes from a peer and only feeds a log line, so it is made printable and kept short.
[[nodiscard]] std::string Name(const opc::ByteString& securityPolicyURI);

}  // namespace velmora::uapolicy
