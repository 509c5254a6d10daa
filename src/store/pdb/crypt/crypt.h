#pragma once
// Sealing of stored documents: AES in GCM mode under the folder's key.
//
// A sealed file is a fresh 12-byte nonce, the ciphertext and the 16-byte tag, so it is
// exactly 28 bytes longer than the plain bytes. The associated data, when given, is
// authenticated but not stored: a text sealed with one opens only with the same one. Empty
// associated data is the same as none. The key's bytes
// are the AES key: 16, 24 or 32 of them give AES-128, -192 or -256; any other length is an
// error. Bytes are carried in std::string, as file contents are.
//
// Both functions keep no state and may be called from any number of threads.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::pdb::crypt {

inline constexpr size_t NonceSize = 12;
inline constexpr size_t TagSize = 16;
inline constexpr size_t Overhead = NonceSize + TagSize;

// The error of a sealed text that does not open: a wrong key, a changed byte or a text too
// short to hold a nonce and a tag. These cannot be told apart, by design.
const Error& AuthenticationFailed();

// The nonce, then the ciphertext and tag of `plain` under `key` and the associated data `ad`.
std::expected<std::string, Error> EncryptAES(std::string_view key, std::string_view plain, std::string_view ad = {});

// The plain bytes of a sealed text; reads only the bytes of `sealed`.
std::expected<std::string, Error> DecryptAES(std::string_view key, std::string_view sealed, std::string_view ad = {});

}  // namespace velmora::pdb::crypt
