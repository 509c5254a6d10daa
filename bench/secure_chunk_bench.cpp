// The server's security work for one Read under SignAndEncrypt: the request chunk opened
// (decrypt, verify) and the reply chunk secured (sign, encrypt) with one token's keys,
// under every policy with symmetric keys. One iteration is one request and its reply.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "stack/uapolicy/name.h"
#include "stack/uapolicy/policy.h"
#include "stack/ui/secure_message.h"

namespace {

using namespace velmora;

// A sequential Read of one Value as it goes on the wire without security: the request's
// and the reply's chunk sizes before securing.
constexpr size_t kRequestChunk = 108;
constexpr size_t kReplyChunk = 86;

// A plain chunk of n bytes under a symmetric header (MSGF, channel 7, token 1).
std::vector<uint8_t> PlainChunk(size_t n, size_t capacity) {
    std::vector<uint8_t> c(capacity, 0);
    std::memcpy(c.data(), "MSGF", 4);
    c[4] = static_cast<uint8_t>(n);
    c[8] = 7;
    c[12] = 1;
    for (size_t i = 16; i < n; ++i) c[i] = static_cast<uint8_t>(i * 31);
    return c;
}

void SecuredRead(benchmark::State& state, std::string_view uri) {
    auto sn = uapolicy::GenerateSecureChannelNonce(uri);
    auto cn = uapolicy::GenerateSecureChannelNonce(uri);
    auto server = uapolicy::NewSymmetric(uri, *sn, *cn);
    auto client = uapolicy::NewSymmetric(uri, *cn, *sn);
    if (!server || !client) {
        state.SkipWithError("no algorithm");
        return;
    }
    // The client's request, secured once; each iteration opens a fresh copy of it.
    std::vector<uint8_t> request = PlainChunk(kRequestChunk, 1024);
    auto sent = ui::SignAndEncrypt(**client, request, kRequestChunk);
    if (!sent) {
        state.SkipWithError(sent.error().Message().c_str());
        return;
    }
    request.resize(*sent);
    const std::vector<uint8_t> reply = PlainChunk(kReplyChunk, 1024);
    std::vector<uint8_t> in(request.size()), out(reply.size());
    for (auto _ : state) {
        std::memcpy(in.data(), request.data(), request.size());
        auto opened = ui::DecryptAndVerify(**server, in);
        std::memcpy(out.data(), reply.data(), kReplyChunk);
        auto secured = ui::SignAndEncrypt(**server, out, kReplyChunk);
        if (!opened || !secured) {
            state.SkipWithError("security step failed");
            break;
        }
        benchmark::DoNotOptimize(*opened);
        benchmark::DoNotOptimize(*secured);
    }
}

BENCHMARK_CAPTURE(SecuredRead, Basic128Rsa15, uapolicy::Basic128Rsa15URI);
BENCHMARK_CAPTURE(SecuredRead, Basic256, uapolicy::Basic256URI);
BENCHMARK_CAPTURE(SecuredRead, Basic256Sha256, uapolicy::Basic256Sha256URI);
BENCHMARK_CAPTURE(SecuredRead, Aes128Sha256RsaOaep, uapolicy::Aes128Sha256RsaOaepURI);
BENCHMARK_CAPTURE(SecuredRead, Aes256Sha256RsaPss, uapolicy::Aes256Sha256RsaPssURI);

}  // namespace
