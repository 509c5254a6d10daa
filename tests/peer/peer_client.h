#pragma once
// Client of the outside codec peer: oracle.js running under Node.js with the pinned
// node-opcua codec packages. The peer runs as a child process that answers one JSON
// request per line; see oracle.js for the requests and the JSON form of each type.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "types/opc/codec.h"

namespace velmora::peer {

// What the peer made of a byte sequence.
struct Decoded {
    nlohmann::json Value;  // the decoded value in the oracle's JSON form
    opc::Bytes Reencoded;  // the peer's own encoding of that value
    size_t Consumed = 0;   // how many of the given bytes the peer's decoder read
    nlohmann::json Reply;  // the whole reply, for extra fields ("text" of numbers)
};

// What the peer's own factory made of a body under an encoding id (the "decodeById" op).
struct FactoryDecoded {
    std::string Name;      // the peer's type name ("ReadRequest", "String")
    std::string Encoding;  // which of the type's ids it was: "binary", "xml", "json" or "builtin"
    opc::Bytes Reencoded;  // the peer's own encoding of what it decoded
    size_t Consumed = 0;   // how many of the given bytes it read
    nlohmann::json Value;  // the decoded value's JSON, when it was asked for
};

using Reply = std::expected<nlohmann::json, Error>;

class PeerClient {
public:
    // How long one reply may take before the peer counts as hung.
    static constexpr std::chrono::seconds ReplyTimeout{30};

    // Starts `node script` and waits for its ready line. Fails with the peer's own words
    // when its packages are not installed.
    static std::expected<std::unique_ptr<PeerClient>, Error> Start(const std::string& node, const std::string& script);

    // Closes the peer's input, so that it ends by itself, and reaps it (killing it when it
    // does not end in time).
    ~PeerClient();
    PeerClient(const PeerClient&) = delete;
    PeerClient& operator=(const PeerClient&) = delete;

    // One request, one reply. A reply with "ok": false is returned as an error holding the
    // peer's text.
    std::expected<nlohmann::json, Error> Call(const nlohmann::json& request);

    std::expected<Decoded, Error> Decode(std::string_view type, std::span<const uint8_t> bytes);
    std::expected<opc::Bytes, Error> Encode(std::string_view type, const nlohmann::json& value);

    // Many requests in one round trip, answered in order; a request the peer failed is an
    // error holding the peer's text, the whole call fails only when the peer does.
    std::expected<std::vector<Reply>, Error> Batch(const std::vector<nlohmann::json>& requests);

    // Requests for Batch: a body decoded by the peer's factory under an encoding id (a
    // node id text such as "i=631"), and a structure the peer builds from the JSON of its
    // fields and encodes (with `complete`, every structure in it must give every field).
    static nlohmann::json DecodeByIdRequest(std::string_view typeId, std::span<const uint8_t> body, bool withValue = false);
    static nlohmann::json BuildRequest(std::string_view typeId, const nlohmann::json& fields, bool complete = false);
    // Their replies.
    static std::expected<FactoryDecoded, Error> FactoryDecodedFrom(const Reply& reply);
    static std::expected<opc::Bytes, Error> BuiltFrom(const Reply& reply);

    // Package versions the peer reported when it started.
    const nlohmann::json& Versions() const { return versions_; }

private:
    PeerClient() = default;
    std::expected<std::string, Error> ReadLine(std::chrono::steady_clock::duration timeout);
    Error WriteAll(std::string_view data);

    pid_t pid_ = -1;
    int toPeer_ = -1;    // the child's standard input
    int fromPeer_ = -1;  // the child's standard output
    std::string pending_;  // bytes read past the last complete line
    nlohmann::json versions_;
};

}  // namespace velmora::peer
