/*
 * Seals and opens byte strings with AES-GCM through OpenSSL's EVP interface. Both directions
 * follow the same order: choose the cipher by key length, set the nonce length, load key and
 * nonce, feed the associated data, run the body through Update and finish with the tag. EncryptAES
 * ends by fetching the tag, DecryptAES by checking it, and only then is the result returned. Each
 * call has its own context, which Ctx frees on every return path.
 */
#include "store/pdb/crypt/crypt.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velmora::pdb::crypt {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The words of the last OpenSSL failure, emptying its queue so that no later call
// reports it again.
Error OpenSSLError(std::string words) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    // The queue can be empty when a helper refused without OpenSSL failing, as for associated data
    // longer than INT_MAX; then the words stand alone.
    if (code == 0) return Error::Text(std::move(words));
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Error::Text(std::move(words) + ": " + buf);
}

std::expected<const EVP_CIPHER*, Error> CipherFor(std::string_view key) {
    switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return std::unexpected(Error::Text("aes: invalid key size " + std::to_string(key.size())));
    }
}

const auto* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
auto* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Runs the cipher over `in` into `out` (of the same size) in pieces that fit the int
// lengths of the EVP interface.
bool Update(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* in, size_t n, unsigned char* out) {
    // 1 GiB, which fits an int; 2.5 GiB therefore take three calls, and an empty text takes none
    // and succeeds.
    constexpr size_t kPiece = size_t{1} << 30;
    while (n > 0) {
        int len = static_cast<int>(n < kPiece ? n : kPiece);
        int wrote = 0;
        int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &wrote, in, len) : EVP_DecryptUpdate(ctx, out, &wrote, in, len);
        if (ok != 1 || wrote != len) return false;  // GCM is a stream mode: nothing is held back
        in += len;
        out += len;
        n -= static_cast<size_t>(len);
    }
    return true;
}

// Feeds the associated data to a context set up with its key and nonce.
bool AssociatedData(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view ad) {
    if (ad.empty()) return true;
    if (ad.size() > static_cast<size_t>(INT_MAX)) return false;
    int wrote = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(ad.data());
    int len = static_cast<int>(ad.size());
    // A null output pointer tells OpenSSL that the input is associated data: it goes into the tag
    // and produces no output.
    return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &wrote, in, len) : EVP_DecryptUpdate(ctx, nullptr, &wrote, in, len)) == 1;
}

}  // namespace

const Error& AuthenticationFailed() {
    static const Error e = Error::Text("aes-gcm: message authentication failed");
    return e;
}

std::expected<std::string, Error> EncryptAES(std::string_view key, std::string_view plain, std::string_view ad) {
    auto cipher = CipherFor(key);
    if (!cipher) return std::unexpected(cipher.error());
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(OpenSSLError("aes-gcm: new context"));
    // Only the cipher is chosen here; key and nonce follow once the nonce length is set, since
    // that length decides how many nonce bytes are read.
    if (EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NonceSize), nullptr) != 1)
        return std::unexpected(OpenSSLError("aes-gcm: set up"));

    // Nonce, ciphertext and tag are written straight into their places: for 5 plain bytes the size
    // is 33, with the ciphertext at 12 and the tag at 17.
    std::string out(NonceSize + plain.size() + TagSize, '\0');
    auto* nonce = Bytes(out);
    // GCM loses its protection when a nonce repeats under one key, so each call draws a new one
    // and a failed draw ends the call.
    if (RAND_bytes(nonce, static_cast<int>(NonceSize)) != 1) return std::unexpected(OpenSSLError("aes-gcm: random nonce"));
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) != 1)
        return std::unexpected(OpenSSLError("aes-gcm: set key"));
    if (!AssociatedData(ctx.get(), true, ad)) return std::unexpected(OpenSSLError("aes-gcm: associated data"));
    if (!Update(ctx.get(), true, Bytes(plain), plain.size(), nonce + NonceSize))
        return std::unexpected(OpenSSLError("aes-gcm: seal"));
    int last = 0;
    unsigned char* tag = nonce + NonceSize + plain.size();
    // The tag exists only after the final step, which itself writes nothing in GCM; hence last
    // must be 0 and tag can serve as its output pointer.
    if (EVP_EncryptFinal_ex(ctx.get(), tag, &last) != 1 || last != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), tag) != 1)
        return std::unexpected(OpenSSLError("aes-gcm: seal"));
    return out;
}

std::expected<std::string, Error> DecryptAES(std::string_view key, std::string_view sealed, std::string_view ad) {
    auto cipher = CipherFor(key);
    if (!cipher) return std::unexpected(cipher.error());
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(OpenSSLError("aes-gcm: new context"));
    if (EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NonceSize), nullptr) != 1)
        return std::unexpected(OpenSSLError("aes-gcm: set up"));
    // Too short to hold a nonce and a tag: as good as a forged text, and nothing past the
    // given bytes is looked at.
    if (sealed.size() < Overhead) return std::unexpected(AuthenticationFailed());

    const auto* nonce = Bytes(sealed);
    // Cannot wrap after the check above; exactly 28 sealed bytes give n = 0, an empty text.
    size_t n = sealed.size() - Overhead;
    const auto* body = nonce + NonceSize;
    // The tag is handed to OpenSSL through a copy: the control call takes a writable buffer.
    unsigned char tag[TagSize];
    std::copy(body + n, body + n + TagSize, tag);
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) != 1)
        return std::unexpected(OpenSSLError("aes-gcm: set key"));
    if (!AssociatedData(ctx.get(), false, ad)) return std::unexpected(OpenSSLError("aes-gcm: associated data"));
    // Holds unverified bytes until the final step below has checked the tag, so no path may return
    // it earlier.
    std::string out(n, '\0');
    if (!Update(ctx.get(), false, body, n, Bytes(out))) return std::unexpected(OpenSSLError("aes-gcm: open"));
    int last = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize), tag) != 1)
        return std::unexpected(OpenSSLError("aes-gcm: open"));
    if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + n, &last) != 1) {
        // The fixed error carries no OpenSSL words, so the queue is emptied here directly, or a
        // later call could report this failure.
        ERR_clear_error();
        return std::unexpected(AuthenticationFailed());
    }
    return out;
}

}  // namespace velmora::pdb::crypt
