#pragma once
// Whole OPC UA messages over one secure channel: reading chunks, undoing their security,
// joining them; splitting, numbering, padding, signing, encrypting and writing replies.
//
// Buffers: every call takes the byte buffer that it reads into or encodes in. Its length
// is its capacity; padding, signature and ciphertext grow into it. A thread other than the
// connection's passes a buffer of its own.
#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "address_space/ui/endpoint.h"
#include "messages/tns/headers.h"
#include "platform/error.h"
#include "stack/ui/secure_channel.h"

namespace velmora::ui {

class Application;

// ---- receiving ----

// Reads one whole chunk into `buf` from offset 0 and returns its size. A MessageSize
// larger than the buffer fails with ShortBuffer() before the rest is read.
[[nodiscard]] std::expected<size_t, velmora::Error> ReadMessage(SecureChannel& ch, std::span<uint8_t> buf);

// Waits until the next chunk has begun to arrive (true), under the read deadline that
// ReadMessage would set, holding no buffer; with `idle` above zero, false when nothing
// came for that long.
[[nodiscard]] std::expected<bool, velmora::Error> AwaitMessage(SecureChannel& ch, tcp::Clock::duration idle);

// One read chunk after its security was undone: the bytes read, and where the bytes that
// the decoder may use end (the body's end, before padding and signature).
struct ReadChunk {
    size_t Size = 0;
    size_t BodyEnd = 0;
};

// Reads one chunk and undoes the channel's mode security in place. Under Sign and
// SignAndEncrypt a symmetric chunk is opened with the keys of its TokenId; an OPNF chunk
// is passed on as read, for the decoder to open with its own asymmetric security.
[[nodiscard]] std::expected<ReadChunk, velmora::Error> ReadSecurityMessage(SecureChannel& ch, std::span<uint8_t> buf);

// The length of the security header of the chunk: 4 unless the chunk is an OPNF, whose
// asymmetric header is measured from the bytes. A header reaching past the chunk fails.
[[nodiscard]] std::expected<size_t, velmora::Error> SecurityHeaderLength(std::span<const uint8_t> chunk);

// Checks the trailing signature of the chunk.
[[nodiscard]] velmora::Error Verify(uapolicy::Algorithm& a, std::span<const uint8_t> chunk);
// Decrypts after the security header, in place, and checks the signature; returns the end
// of the decrypted data.
[[nodiscard]] std::expected<size_t, velmora::Error> DecryptAndVerify(uapolicy::Algorithm& a, std::span<uint8_t> chunk);

// Decodes one chunk of `buf` as ReadSecurityMessage left it. With a store, intermediate
// chunks are kept and the final one is joined with them, within the endpoint's
// MaxChunkCount and MaxMessageSize (a crossing empties the store). The endpoint also gives
// the certificate that opens OPNF chunks. A request in one chunk is decoded into the
// store's kept request when that is of its type (ChunkerPool::KeepSpare), and a small
// one-chunk Read or Browse is marked as one the store may keep.
[[nodiscard]] std::expected<std::shared_ptr<Message>, velmora::Error> MessagesChainUnmarshalDefaultBinary(
    std::span<uint8_t> buf, ReadChunk chunk, ChunkerPool* store, const Endpoint* ep);

// Reads chunks until one that is not MSGC and returns it. A complete request whose
// encoding id has no decoder is answered with a ServiceFault BadServiceUnsupported
// carrying its RequestHandle, and reading goes on.
[[nodiscard]] std::expected<std::shared_ptr<Message>, velmora::Error> ReadFinal(std::span<uint8_t> buf,
                                                                                SecureChannel& ch, const Endpoint* ep);

// Reads the next message that no waiting sender awaits; replies to Send are handed over.
[[nodiscard]] std::expected<std::shared_ptr<Message>, velmora::Error> Receive(std::stop_token stop,
                                                                              std::span<uint8_t> buf,
                                                                              SecureChannel& ch, const Endpoint* ep);

// The RSA algorithm of an OpenSecureChannel exchange, or nullptr when either key is not
// an RSA key or a key size lies outside the policy's bounds.
std::shared_ptr<uapolicy::Algorithm> Asymmetric(std::string_view securityPolicyURI, EVP_PKEY* remotePublicKey,
                                                const Certificate& local);
// The same with the peer's key as a parsed certificate gives it; an empty key: nullptr.
std::shared_ptr<uapolicy::Algorithm> Asymmetric(std::string_view securityPolicyURI,
                                                const uapolicy::RsaKey& remotePublicKey, const Certificate& local);

// ---- sending ----

// How a final message body is cut: chunkCount intermediate chunks of chunkSize body bytes
// and a final one of finalSize.
struct ChunkPlan {
    uint32_t BodySize = 0;
    uint32_t ChunkCount = 0;
    uint32_t ChunkSize = 0;
    uint32_t FinalSize = 0;
};

// The body bytes one symmetric chunk carries so that, secured under `s`, it fills at most
// `sendBufferSize` bytes; 0 when no body fits.
uint32_t ChunkPayload(uint32_t sendBufferSize, const ChannelSecurity& s);
ChunkPlan Chunks(const Message& m, const Acknowledge& limits, const ChannelSecurity& s);

// Numbers, splits, secures and writes a message under the channel's security, holding the
// channel's send lock for the whole message.
[[nodiscard]] velmora::Error WriteMessage(SecureChannel& ch, const std::shared_ptr<Message>& m,
                                          std::span<uint8_t> buf);
// The same under the given security (an OpenSecureChannel reply goes out under the
// asymmetric algorithm while the channel's own security is left alone).
[[nodiscard]] velmora::Error WriteMessageWith(SecureChannel& ch, const ChannelSecurity& s,
                                              const std::shared_ptr<Message>& m, std::span<uint8_t> buf);
// Encodes one chunk, secures it by the mode of `s` and writes it; the caller holds the
// send lock.
[[nodiscard]] std::expected<size_t, velmora::Error> WriteSecurityMessage(SecureChannel& ch, const ChannelSecurity& s,
                                                                         const Message& chunk, std::span<uint8_t> buf);

// Appends the signature to the chunk of `n` bytes at the start of `buf`; the new length.
[[nodiscard]] std::expected<size_t, velmora::Error> Sign(uapolicy::Algorithm& a, std::span<uint8_t> buf, size_t n);
// Pads, signs and encrypts the chunk of `n` bytes at the start of `buf`; the new length.
// Past a 2048-bit encrypting key the padding size takes a second byte.
[[nodiscard]] std::expected<size_t, velmora::Error> SignAndEncrypt(uapolicy::Algorithm& a, std::span<uint8_t> buf,
                                                                   size_t n);

// Message constructors: the channel's ChannelId, and its TokenId (symmetric) or its own
// asymmetric security header.
std::shared_ptr<MSG> NewSymmetric(const SecureChannel& ch, uint32_t requestId, uint32_t messageType,
                                  std::string encodingId, std::shared_ptr<opc::UA> body);
std::shared_ptr<MSG> NewAsymmetric(const SecureChannel& ch, uint32_t requestId, uint32_t messageType,
                                   std::string encodingId, std::shared_ptr<opc::UA> body);
bool IsBadSecureChannelIdInvalid(const SecureChannel& ch, const Message& m);

// Builds and writes one MSGF message; the message comes back also on failure.
struct Written {
    std::shared_ptr<ui::Message> Msg;
    velmora::Error Err;
};
Written WriteMSG(SecureChannel& ch, std::span<uint8_t> buf, uint32_t requestId, std::string encodingId,
                 std::shared_ptr<opc::UA> body);

// The reply ids of the two requests the stack's own stages answer; the service table's
// rows for them name these.
inline constexpr std::string_view OpenSecureChannelReplyId = "i=449";
inline constexpr std::string_view CloseSecureChannelReplyId = "i=455";

// The ServiceFault reply ("i=397") of a request; its MessageSize is left 0.
std::shared_ptr<MSG> NewServiceFault(const SecureChannel& ch, uint32_t requestId, const tns::ResponseHeader& header);
// The ServiceFault that refuses a request: its response header made from the request's
// header (the current time, its RequestHandle) with `status` as service result, its
// MessageSize set.
std::shared_ptr<MSG> NewServiceFault(const SecureChannel& ch, uint32_t requestId, const tns::RequestHeader& request,
                                     status_code::StatusCode status);
// Writes the answer to a request that nothing here serves: a ServiceFault
// BadServiceUnsupported with the request's RequestHandle. One unsupported service must
// not cost the client its channel, so the caller reads on. The reader answers the
// requests it has no record for, the service dispatcher those it has no stage for.
[[nodiscard]] velmora::Error WriteServiceUnsupported(SecureChannel& ch, uint32_t requestId,
                                                     const tns::RequestHeader& request, std::span<uint8_t> buf);

// Writes a request and waits for the reply that another thread's Receive hands over.
[[nodiscard]] std::expected<std::shared_ptr<Message>, velmora::Error> Send(std::stop_token stop, SecureChannel& ch,
                                                                           std::span<uint8_t> buf,
                                                                           const std::shared_ptr<Message>& request);

// Removes the channel from the endpoint's table (when given) and closes it.
[[nodiscard]] velmora::Error CloseSecureChannel(SecureChannel* ch, Endpoint* ep);
// The same, then tells the application's event manager through its close-channel hook
// (once per channel, also when the connection's thread reports the end too). A close
// error returns before the hook runs.
[[nodiscard]] velmora::Error CloseSecureChannel(const std::shared_ptr<SecureChannel>& ch,
                                                const std::shared_ptr<Endpoint>& ep,
                                                const std::shared_ptr<Application>& app);

// The status an ERR message reports for the error that ends a connection; none when the
// peer is gone, the channel was closed here, or the end is an orderly one.
std::optional<status_code::StatusCode> ErrorReportStatus(const velmora::Error& why);
// Tells the peer why its connection ends: one ERR message with the status of `why` and
// its text as reason, at most once per channel, never in the client role.
void ReportError(SecureChannel& ch, const velmora::Error& why, std::span<uint8_t> buf);

// The deadline of a write that starts now under the channel's write timeout; none for a
// timeout of zero.
tcp::Deadline WriteDeadline(const SecureChannel& ch);
// Sends the replies the connection's thread kept while it gathered (SetGathering), under
// the channel's write timeout; one that misses it closes the channel, as WriteMessage does.
[[nodiscard]] velmora::Error FlushWrites(SecureChannel& ch);

}  // namespace velmora::ui
