// The service messages against the outside peer, both ways.
//
// Each case describes one message once, field by field, for both sides (pairs.h): our
// record and the peer's fields. Then
//   - the bytes we write are decoded by the peer's own factory under the message's binary
//     encoding id, as the same type, to their last byte, and written back unchanged;
//   - the peer builds the message from its fields and writes exactly our bytes: the two
//     descriptions agree field by field, not only in their round trips;
//   - our decoder, made by New from the same id, reads the peer's bytes, writes them back
//     unchanged and prints the same debug text as the record we started from;
//   - every standard structure that travels as an extension-object body (identity
//     tokens, the data-change filter, notifications) is read from the peer's bytes by our
//     own decoder for it, as the services do.
// The peer's constructors make empty lists and empty texts where ours are absent, so the
// peer is given every field, null ones included, and refuses a description that leaves
// one out.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messages/enums/application_type.h"
#include "messages/enums/attribute_id.h"
#include "messages/enums/browse_direction.h"
#include "messages/enums/browse_result_mask.h"
#include "messages/enums/data_change_trigger.h"
#include "messages/enums/message_security_mode.h"
#include "messages/enums/monitoring_mode.h"
#include "messages/enums/node_class.h"
#include "messages/enums/security_token_request_type.h"
#include "messages/enums/user_token_type.h"
#include "messages/tns/browse.h"
#include "messages/tns/discovery.h"
#include "messages/tns/headers.h"
#include "messages/tns/identity.h"
#include "messages/tns/monitored_items.h"
#include "messages/tns/publish.h"
#include "messages/tns/read_write.h"
#include "messages/tns/registry.h"
#include "messages/tns/session.h"
#include "messages/tns/subscriptions.h"
#include "messages/tns/translate.h"
#include "pairs.h"
#include "peer_fixture.h"
#include "record_walk.h"

namespace velmora::peer {
namespace {

using namespace pairs;

// Writes a record into a buffer of exactly the size it reports. A size that disagrees with the
// encoder comes back as an error instead of as bytes with an unwritten tail, so a comparison
// further on never runs on a buffer that is only partly filled. The callers unwrap the result
// themselves, since some must stop on failure and others go on.
std::expected<opc::Bytes, Error> Encode(const opc::UA& v) {
    opc::Bytes b(v.SizeDefaultBinary());
    auto r = v.MarshalDefaultBinary(b, 0);
    if (!r) return std::unexpected(r.error());
    // Writing starts at offset 0, so the returned end offset is also the number of bytes written.
    if (*r != b.size())
        return std::unexpected(Error::Text("size " + std::to_string(b.size()) + ", wrote " + std::to_string(*r)));
    return b;
}

// Our decoder for a body under its type id: identity tokens through New, as the session
// service makes them; the filter and the notifications with their own records, as the
// services and the clients' side of our tests read them.
std::unique_ptr<opc::UA> BodyRecord(const std::string& typeId) {
    // These three ids are matched by hand to their records. An id that matches nothing in this
    // function ends in null, which the caller takes to mean an opaque body: it is passed over and
    // not counted, as with the ids 725, 731, 5001 and 9999 in the cases below.
    if (typeId == "i=724") return std::make_unique<tns::DataChangeFilter>();
    if (typeId == "i=811") return std::make_unique<tns::DataChangeNotification>();
    if (typeId == "i=820") return std::make_unique<tns::StatusChangeNotification>();
    if (typeId == "i=321" || typeId == "i=324" || typeId == "i=327" || typeId == "i=940") {
        // If New knows no record for a token id, control falls through to the null return. The
        // body then goes uncounted, and the case fails on its BodyCount instead of passing without
        // having read the token.
        auto v = tns::New(ua::NodeId(typeId));
        if (v) return std::move(*v);
    }
    return nullptr;
}

// One test case with its record type erased, so that requests and responses of different types can
// sit in one vector. M fills it in; ExpectAgreement and Check then need nothing but the base
// interface, the JSON form and the Bodies function, which still knows the concrete type.
struct Msg {
    std::string Name;
    std::string TypeId;    // the binary encoding id
    std::string PeerName;  // the type's name at the peer, ours too
    // Shared and const, because cases are copied into the vectors and the record must stay as it
    // was built: its bytes and its text are both taken from it later.
    std::shared_ptr<const opc::UA> Ours;
    json Peer;
    // Reads every standard-structure body of a decoded message of this case's type with
    // our own decoder for it; says how many it read.
    std::function<::testing::AssertionResult(const opc::UA&, size_t&)> Bodies;
    size_t BodyCount = 0;  // how many there are
};

// Turns a pair built field by field into a test case. R is deduced from the pair, so the type name
// and the cast inside Bodies cannot drift away from the record given. The caller states the number
// of structure bodies by hand; leaving it out means zero, which also holds for messages whose
// extension objects are absent or opaque.
template <class R>
Msg M(std::string name, const char* typeId, P<R> p, size_t bodies = 0) {
    // Bodies is left empty here and assigned below. The initialisers follow the order of the
    // members in Msg, so a new member there needs its place here too.
    Msg m{std::move(name),
          typeId,
          std::string(R::TypeName),
          std::make_shared<R>(std::move(p.Ours)),
          std::move(p.Peer),
          {},
          bodies};
    // Captures nothing, since everything it needs comes from R and from its arguments. It can
    // therefore outlive this call inside the copied case.
    m.Bodies = [](const opc::UA& decoded, size_t& count) -> ::testing::AssertionResult {
        // The pointer form of the cast gives null on another type, which becomes a readable
        // failure instead of an exception.
        const auto* r = dynamic_cast<const R*>(&decoded);
        if (!r) return ::testing::AssertionFailure() << "New made another type than " << R::TypeName;
        ::testing::AssertionResult result = ::testing::AssertionSuccess();
        // Called for each extension object found in the record. It cannot return a result through
        // the walk, so it leaves its verdict in result and its tally in count, both captured by
        // reference.
        auto check = [&](const ua::ExtensionObject& eo) {
            auto body = BodyRecord(eo.TypeId.Text);
            // Passes over bodies that have no decoder here, and does nothing more once a body has
            // failed, so the first failure is the one reported.
            if (!body || !result) return;
            // Counted before the checks, so a body that fails to decode still counts as found. A
            // wrong total therefore means that a body was not recognised or not visited, not that
            // it was malformed.
            ++count;
            // The body is dereferenced below, so both its presence and the byte-string encoding
            // have to be settled first.
            if (eo.Encoding != extension_object_encoding::ByteString || !eo.Body) {
                result = ::testing::AssertionFailure()
                         << "the body under " << eo.TypeId.Text << " is not a byte string";
                return;
            }
            auto n = body->UnmarshalDefaultBinary(*eo.Body, 0);
            if (!n) {
                result = ::testing::AssertionFailure()
                         << "we cannot read the body under " << eo.TypeId.Text << ": " << n.error().Message();
                return;
            }
            // A decoder that stops early would otherwise go unnoticed, because it reports success
            // for the part it read. For a 16-byte filter, anything but 16 fails here.
            if (*n != eo.Body->size()) {
                result = ::testing::AssertionFailure()
                         << "we read " << *n << " of the " << eo.Body->size() << " body bytes under " << eo.TypeId.Text;
                return;
            }
            // Writing the body again proves that the decoder kept what it read, and not merely
            // that it walked over the right number of bytes.
            auto again = Encode(*body);
            if (!again) {
                result = ::testing::AssertionFailure() << again.error().Message();
                return;
            }
            if (auto same = SameBytes(*again, *eo.Body); !same)
                result = ::testing::AssertionFailure() << "the body under " << eo.TypeId.Text << ": " << same.message();
        };
        // The walk has to reach objects nested in lists and inner records. The expected counts
        // prove it: the request with two monitored items counts 2, with each filter sitting two
        // records below the message.
        ForEachExtensionObject(*r, check);
        return result;
    };
    return m;
}

// Runs the cases against the peer in two stages. ExpectAgreement encodes them all and collects
// every request into one batch; Check then judges each case from its two replies. The tests in
// this class build a vector of cases and make one call at the end, except for the known
// differences, which run a loop of their own.
class MessagesPeer : public PeerTest {
protected:
    // Each case adds two requests, in a fixed order: decode our bytes, then build the message from
    // its fields. The replies are picked out by position alone, so the number and order of
    // requests per case must match the indices in the last line.
    static void ExpectAgreement(const std::vector<Msg>& cases) {
        std::vector<json> requests;
        std::vector<opc::Bytes> ours;
        for (const auto& c : cases) {
            auto b = Encode(*c.Ours);
            EXPECT_TRUE(b) << c.Name << ": we cannot write it: " << b.error().Message();
            // A case that cannot be written still gets an entry, with empty bytes. Skipping it
            // would shift the replies of every later case and blame the wrong messages.
            ours.push_back(b ? *b : opc::Bytes{});
            requests.push_back(PeerClient::DecodeByIdRequest(c.TypeId, ours.back()));
            requests.push_back(PeerClient::BuildRequest(c.TypeId, c.Peer, true));
        }
        auto replies = Peer().Batch(requests);
        // Without replies there is nothing to index, so the whole test stops here.
        ASSERT_TRUE(replies) << replies.error().Message();
        // Case i owns replies 2i and 2i + 1. For i = 3 these are reply 6, what the peer decoded,
        // and reply 7, what it built.
        for (size_t i = 0; i < cases.size(); ++i) Check(cases[i], ours[i], (*replies)[2 * i], (*replies)[2 * i + 1]);
    }

private:
    // Compares one case in three steps: our bytes as the peer read them, the bytes the peer built
    // by itself, and those same bytes read by our decoder. The middle step matters most, for a
    // field that both of our sides misplace in the same way would survive a round trip but not a
    // comparison with bytes made from named fields.
    static void Check(const Msg& c, const opc::Bytes& ours, const Reply& decoded, const Reply& built) {
        SCOPED_TRACE(c.PeerName + " case \"" + c.Name + "\" under " + c.TypeId);

        // Our bytes at the peer.
        auto d = PeerClient::FactoryDecodedFrom(decoded);
        // Recorded as a failure without leaving the function, so the message that the peer built
        // is still checked and one run shows both directions.
        if (!d) {
            ADD_FAILURE() << "the peer cannot read our bytes " << Brief(ours) << ": " << d.error().Message();
        } else {
            EXPECT_EQ(d->Name, c.PeerName) << "the peer's factory makes another type";
            EXPECT_EQ(d->Encoding, "binary") << "the case's id is not the binary encoding id at the peer";
            // An equal length rules out a peer that stops early or runs on past the message.
            EXPECT_EQ(d->Consumed, ours.size()) << "the peer reads a different length from " << Brief(ours);
            EXPECT_TRUE(SameBytes(d->Reencoded, ours)) << "the peer writes our bytes back otherwise";
        }

        // The peer's own message.
        auto p = PeerClient::BuiltFrom(built);
        // All that follows works on the peer's bytes, so there is no point in going on without
        // them.
        ASSERT_TRUE(p) << "the peer cannot build the message: " << p.error().Message();
        EXPECT_TRUE(SameBytes(*p, ours)) << "the peer writes the same message otherwise";

        // The peer's bytes at our decoder.
        auto v = tns::New(ua::NodeId(c.TypeId));
        ASSERT_TRUE(v) << v.error().Message();
        auto r = (*v)->UnmarshalDefaultBinary(*p, 0);
        ASSERT_TRUE(r) << "we cannot read the peer's bytes " << Brief(*p) << ": " << r.error().Message();
        // Comparing the end offset with the size catches trailing bytes that the decoder left
        // unread.
        EXPECT_EQ(*r, p->size()) << "we read a different length from the peer's bytes";
        auto again = Encode(**v);
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_TRUE(SameBytes(*again, *p)) << "we write the peer's bytes back otherwise";
        // The texts are compared as well because the decoded record and the original can only be
        // reached through their base type here, which offers no comparison of fields in this code.
        EXPECT_EQ((*v)->String(), c.Ours->String()) << "what we read prints otherwise than what we wrote";
        size_t bodies = 0;
        EXPECT_TRUE(c.Bodies(**v, bodies));
        // Guards against a vacuous pass. If no body were recognised, Bodies would succeed with a
        // count of zero, and only this line would notice.
        EXPECT_EQ(bodies, c.BodyCount) << "structure bodies read back";
    }
};

// ---- the headers -----------------------------------------------------------------------

constexpr int64_t kT0 = 133536836961234567;  // 2024-02-29 12:34:56.1234567 UTC

// The full header: each field but the additional header carries a value. The handle also goes into
// the timestamp and the audit text, so headers of different cases differ in several places. Handle
// 3 gives a time three ticks of 100 ns after kT0 and the text audit-3.
P<tns::RequestHeader> ReqHeader(uint32_t handle) {
    using R = tns::RequestHeader;
    return Build<R>()
        .F("authenticationToken", &R::AuthenticationToken, GId(1, "72962b91-fa75-4ae6-8d28-b404dc7daf63"))
        .F("timestamp", &R::Timestamp, T(kT0 + handle))
        .F("requestHandle", &R::RequestHandle, U32(handle))
        .F("returnDiagnostics", &R::ReturnDiagnostics, U32(0x3ff))
        .F("auditEntryId", &R::AuditEntryId, S("audit-" + std::to_string(handle)))
        .F("timeoutHint", &R::TimeoutHint, U32(15000))
        .F("additionalHeader", &R::AdditionalHeader, NoEO())
        .Done();
}

// The sparse header of a request before any session: a null token and texts, no time.
P<tns::RequestHeader> BareReqHeader(uint32_t handle) {
    using R = tns::RequestHeader;
    // The additional header is opaque on purpose. Its id, 5001, is unknown to BodyRecord, so the
    // three body bytes have to come through untouched while adding nothing to the body count of
    // the case.
    return Build<R>()
        .F("authenticationToken", &R::AuthenticationToken, Id(0, 0))
        .F("timestamp", &R::Timestamp, T(0))
        .F("requestHandle", &R::RequestHandle, U32(handle))
        .F("returnDiagnostics", &R::ReturnDiagnostics, U32(0))
        .F("auditEntryId", &R::AuditEntryId, NullS())
        .F("timeoutHint", &R::TimeoutHint, U32(0))
        .F("additionalHeader", &R::AdditionalHeader, OpaqueEO(5001, "0a0b0c"))
        .Done();
}

// The full response header. Its time lies 1000 ticks, or 100 microseconds, plus the handle after
// kT0, so it never equals the time of the request header with the same handle. The string table
// holds a text, an empty text and a null one, because the last two differ on the wire: length 0
// against length -1.
P<tns::ResponseHeader> RespHeader(uint32_t handle, uint32_t status = 0) {
    using R = tns::ResponseHeader;
    return Build<R>()
        .F("timestamp", &R::Timestamp, T(kT0 + 1000 + handle))
        .F("requestHandle", &R::RequestHandle, U32(handle))
        .F("serviceResult", &R::ServiceResult, SC(status))
        .F("serviceDiagnostics", &R::ServiceDiagnostics, DI(3, "header", 0x80340000, 1))
        .F("stringTable", &R::StringTable, L<opc::String>({S("first"), S(""), NullS()}))
        .F("additionalHeader", &R::AdditionalHeader, NoEO())
        .Done();
}

// The sparse counterpart: no diagnostics, a null string table and the bare kT0. The status can
// still be set, so that failures can be tried with a header that has nothing else in it.
P<tns::ResponseHeader> BareRespHeader(uint32_t handle, uint32_t status = 0) {
    using R = tns::ResponseHeader;
    return Build<R>()
        .F("timestamp", &R::Timestamp, T(kT0))
        .F("requestHandle", &R::RequestHandle, U32(handle))
        .F("serviceResult", &R::ServiceResult, SC(status))
        .F("serviceDiagnostics", &R::ServiceDiagnostics, NoDI())
        .F("stringTable", &R::StringTable, NullL<opc::String>())
        .F("additionalHeader", &R::AdditionalHeader, NoEO())
        .Done();
}

// ---- discovery and secure channel ------------------------------------------------------

P<tns::ApplicationDescription> App(const std::string& uri, uint32_t type, bool withUrls) {
    using R = tns::ApplicationDescription;
    // A null gateway uri stands next to an empty profile uri, so a side that merges the two is
    // caught within one record. Without urls the list is null and not empty. The product uri is
    // derived from the first argument: urn:lds gives urn:lds:product.
    return Build<R>()
        .F("applicationUri", &R::ApplicationUri, S(uri))
        .F("productUri", &R::ProductUri, S(uri + ":product"))
        .F("applicationName", &R::ApplicationName, LT("en-US", "Velmora test"))
        .F("applicationType", &R::ApplicationType, Enum<application_type::ApplicationType>(type))
        .F("gatewayServerUri", &R::GatewayServerUri, NullS())
        .F("discoveryProfileUri", &R::DiscoveryProfileUri, S(""))
        .F("discoveryUrls", &R::DiscoveryUrls,
           withUrls ? L<opc::String>({S("opc.tcp://localhost:4840"), S("opc.tcp://[::1]:4840")}) : NullL<opc::String>())
        .Done();
}

// Only type 3 gets an issued token type; for the others the field is null. The list in Endpoint
// thus mixes present and null texts at the same position in neighbouring elements.
P<tns::UserTokenPolicy> Policy(const char* id, uint32_t type) {
    using R = tns::UserTokenPolicy;
    return Build<R>()
        .F("policyId", &R::PolicyId, S(id))
        .F("tokenType", &R::TokenType, Enum<user_token_type::UserTokenType>(type))
        .F("issuedTokenType", &R::IssuedTokenType, type == 3 ? S("urn:token:jwt") : NullS())
        .F("issuerEndpointUrl", &R::IssuerEndpointUrl, NullS())
        .F("securityPolicyUri", &R::SecurityPolicyUri, S("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"))
        .Done();
}

// Nests a record, a byte string and a list of records in one structure, so a length error in an
// inner part shifts all that follows it. The level is a single byte and comes last; the cases use
// 0 and 255, the two ends of its range.
P<tns::EndpointDescription> Endpoint(uint32_t mode, uint8_t level) {
    using R = tns::EndpointDescription;
    return Build<R>()
        .F("endpointUrl", &R::EndpointUrl, S("opc.tcp://localhost:4840"))
        .F("server", &R::Server, App("urn:velmora:server", 0, true))
        .F("serverCertificate", &R::ServerCertificate, B("3082010a0282010100c0ffee"))
        .F("securityMode", &R::SecurityMode, Enum<message_security_mode::MessageSecurityMode>(mode))
        .F("securityPolicyUri", &R::SecurityPolicyUri, S("http://opcfoundation.org/UA/SecurityPolicy#None"))
        .F("userIdentityTokens", &R::UserIdentityTokens,
           L<tns::UserTokenPolicy>(
               {Policy("anonymous", 0), Policy("username", 1), Policy("x509", 2), Policy("jwt", 3)}))
        .F("transportProfileUri", &R::TransportProfileUri,
           S("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary"))
        .F("securityLevel", &R::SecurityLevel, U8(level))
        .Done();
}

// Most message types here come in a full and a sparse form, which between them cover present,
// empty and null fields. Each block has its own scope, so that R can name another record in each,
// and handles are numbered through the test so that a failing dump can be traced to its case.
TEST_F(MessagesPeer, DiscoveryAndSecureChannel) {
    std::vector<Msg> cases;
    {
        using R = tns::GetEndpointsRequest;
        cases.push_back(
            M("with locales and profiles", "i=428",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, BareReqHeader(1))
                  .F("endpointUrl", &R::EndpointUrl, S("opc.tcp://localhost:4840"))
                  .F("localeIds", &R::LocaleIds, L<opc::String>({S("en-US"), S("de")}))
                  .F("profileUris", &R::ProfileUris,
                     L<opc::String>({S("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary")}))
                  .Done()));
        // The locale list is null and the profile list is empty, in one message. On the wire they
        // are counts of -1 and 0, and neither side may turn one into the other.
        cases.push_back(M("null url and lists", "i=428",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, BareReqHeader(2))
                              .F("endpointUrl", &R::EndpointUrl, NullS())
                              .F("localeIds", &R::LocaleIds, NullL<opc::String>())
                              .F("profileUris", &R::ProfileUris, L<opc::String>({}))
                              .Done()));
    }
    {
        using R = tns::GetEndpointsResponse;
        // The two endpoints differ in mode and level only, so elements that were swapped or
        // repeated would show in the bytes.
        cases.push_back(
            M("two endpoints", "i=431",
              Build<R>()
                  .F("responseHeader", &R::ResponseHeader, RespHeader(1))
                  .F("endpoints", &R::Endpoints, L<tns::EndpointDescription>({Endpoint(1, 0), Endpoint(3, 255)}))
                  .Done()));
        // A null list of records right after a header without extras makes the shortest form of
        // this response.
        cases.push_back(M("no endpoints", "i=431",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, BareRespHeader(2))
                              .F("endpoints", &R::Endpoints, NullL<tns::EndpointDescription>())
                              .Done()));
    }
    {
        using R = tns::FindServersRequest;
        // The first list is empty and the second is filled, so a decoder that misreads the zero
        // count takes the wrong bytes for the server uris.
        cases.push_back(
            M("with server uris", "i=422",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, ReqHeader(3))
                  .F("endpointUrl", &R::EndpointUrl, S("opc.tcp://localhost:4840"))
                  .F("localeIds", &R::LocaleIds, L<opc::String>({}))
                  .F("serverUris", &R::ServerUris, L<opc::String>({S("urn:velmora:server"), S("urn:other")}))
                  .Done()));
        // Here the url is empty rather than null, the reverse of the sparse endpoint request
        // above.
        cases.push_back(M("null lists", "i=422",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, BareReqHeader(4))
                              .F("endpointUrl", &R::EndpointUrl, S(""))
                              .F("localeIds", &R::LocaleIds, NullL<opc::String>())
                              .F("serverUris", &R::ServerUris, NullL<opc::String>())
                              .Done()));
    }
    {
        using R = tns::FindServersResponse;
        // The second application has no urls, so its null list stands at the very end of the
        // message, where a wrong count has no later field to expose it; the check on the length
        // read does so instead.
        cases.push_back(
            M("two servers", "i=425",
              Build<R>()
                  .F("responseHeader", &R::ResponseHeader, RespHeader(3))
                  .F("servers", &R::Servers,
                     L<tns::ApplicationDescription>({App("urn:velmora:server", 0, true), App("urn:lds", 3, false)}))
                  .Done()));
        cases.push_back(M("empty list", "i=425",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, BareRespHeader(4))
                              .F("servers", &R::Servers, L<tns::ApplicationDescription>({}))
                              .Done()));
    }
    {
        using R = tns::OpenSecureChannelRequest;
        // The nonce is 32 bytes long. Enum is given the plain number and fits it to the enum type
        // of our field, while the peer has a value of its own for the same number.
        cases.push_back(
            M("issue, sign and encrypt", "i=446",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, BareReqHeader(5))
                  .F("clientProtocolVersion", &R::ClientProtocolVersion, U32(0))
                  .F("requestType", &R::RequestType, Enum<security_token_request_type::SecurityTokenRequestType>(0))
                  .F("securityMode", &R::SecurityMode, Enum<message_security_mode::MessageSecurityMode>(3))
                  .F("clientNonce", &R::ClientNonce,
                     B("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"))
                  .F("requestedLifetime", &R::RequestedLifetime, U32(3600000))
                  .Done()));
        // The lifetime is the largest 32-bit value, which would come out as -1 on a side that took
        // it as signed. The null nonce before it must be written as length -1, not as an empty
        // string.
        cases.push_back(
            M("renew without a nonce", "i=446",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, ReqHeader(6))
                  .F("clientProtocolVersion", &R::ClientProtocolVersion, U32(1))
                  .F("requestType", &R::RequestType, Enum<security_token_request_type::SecurityTokenRequestType>(1))
                  .F("securityMode", &R::SecurityMode, Enum<message_security_mode::MessageSecurityMode>(1))
                  .F("clientNonce", &R::ClientNonce, NullB())
                  .F("requestedLifetime", &R::RequestedLifetime, U32(0xFFFFFFFF))
                  .Done()));
    }
    {
        using R = tns::OpenSecureChannelResponse;
        using Tok = tns::ChannelSecurityToken;
        // Built once and passed to both cases by copy, so it must not be moved into the first. The
        // token id has its top bit set, which again tells unsigned from signed.
        auto token = Build<Tok>()
                         .F("channelId", &Tok::ChannelId, U32(17))
                         .F("tokenId", &Tok::TokenId, U32(0x80000001))
                         .F("createdAt", &Tok::CreatedAt, T(kT0))
                         .F("revisedLifetime", &Tok::RevisedLifetime, U32(600000))
                         .Done();
        cases.push_back(M("with a nonce", "i=449",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, RespHeader(5))
                              .F("serverProtocolVersion", &R::ServerProtocolVersion, U32(0))
                              .F("securityToken", &R::SecurityToken, token)
                              .F("serverNonce", &R::ServerNonce, B("ffeeddccbbaa99887766554433221100"))
                              .Done()));
        // An empty nonce, length 0, as against the null one in the renew request above.
        cases.push_back(M("empty nonce", "i=449",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, BareRespHeader(6))
                              .F("serverProtocolVersion", &R::ServerProtocolVersion, U32(0))
                              .F("securityToken", &R::SecurityToken, token)
                              .F("serverNonce", &R::ServerNonce, B(""))
                              .Done()));
    }
    {
        using R = tns::CloseSecureChannelRequest;
        // Header-only messages: a wrong header length has no later field to hide behind. S2 names
        // the response because R is already taken in this block.
        cases.push_back(M("close", "i=452", Build<R>().F("requestHeader", &R::RequestHeader, ReqHeader(7)).Done()));
        using S2 = tns::CloseSecureChannelResponse;
        cases.push_back(
            M("closed", "i=455", Build<S2>().F("responseHeader", &S2::ResponseHeader, RespHeader(7)).Done()));
    }
    {
        using R = tns::ServiceFault;
        // The fault has no fields beyond its header, so the service result is what sets it apart
        // from a plain response. It is tried with the full header and then with the sparse one.
        cases.push_back(M("with diagnostics", "i=397",
                          Build<R>().F("responseHeader", &R::ResponseHeader, RespHeader(8, 0x800B0000)).Done()));
        cases.push_back(M("bare", "i=397",
                          Build<R>().F("responseHeader", &R::ResponseHeader, BareRespHeader(9, 0x80010000)).Done()));
    }
    ExpectAgreement(cases);
}

// ---- sessions --------------------------------------------------------------------------

P<tns::SignatureData> Signature(const char* algorithm, const char* hex) {
    using R = tns::SignatureData;
    // A null pointer makes a null field and an empty literal an empty one, so the caller chooses
    // between the two forms. Activate uses the null form for its second signature, and the session
    // response below uses the empty form.
    return Build<R>()
        .F("algorithm", &R::Algorithm, algorithm ? S(algorithm) : NullS())
        .F("signature", &R::Signature, hex ? B(hex) : NullB())
        .Done();
}

// Both arguments are hex, so 0102 stands for two bytes.
P<tns::SignedSoftwareCertificate> SoftwareCertificate(const char* data, const char* signature) {
    using R = tns::SignedSoftwareCertificate;
    return Build<R>()
        .F("certificateData", &R::CertificateData, B(data))
        .F("signature", &R::Signature, B(signature))
        .Done();
}

// Everything but the handle and the token is fixed. The token cases therefore differ only in what
// they are about, and the known differences further down can describe the peer's answer as the
// same request with another token.
P<tns::ActivateSessionRequest> Activate(uint32_t handle, P<ua::ExtensionObject> token) {
    using R = tns::ActivateSessionRequest;
    return Build<R>()
        .F("requestHeader", &R::RequestHeader, ReqHeader(handle))
        .F("clientSignature", &R::ClientSignature,
           Signature("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "a1b2c3"))
        .F("clientSoftwareCertificates", &R::ClientSoftwareCertificates, NullL<tns::SignedSoftwareCertificate>())
        .F("localeIds", &R::LocaleIds, L<opc::String>({S("en-US")}))
        .F("userIdentityToken", &R::UserIdentityToken, std::move(token))
        .F("userTokenSignature", &R::UserTokenSignature, Signature(nullptr, nullptr))
        .Done();
}

TEST_F(MessagesPeer, Sessions) {
    std::vector<Msg> cases;
    {
        using R = tns::CreateSessionRequest;
        // The timeout has a fraction of one half, which a double holds exactly, so the bytes can
        // be compared without rounding and an integer conversion on either side would show.
        cases.push_back(M("with nonce and certificate", "i=461",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, BareReqHeader(10))
                              .F("clientDescription", &R::ClientDescription, App("urn:velmora:client", 1, false))
                              .F("serverUri", &R::ServerUri, S("urn:velmora:server"))
                              .F("endpointUrl", &R::EndpointUrl, S("opc.tcp://localhost:4840"))
                              .F("sessionName", &R::SessionName, S("session 1"))
                              .F("clientNonce", &R::ClientNonce,
                                 B("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"))
                              .F("clientCertificate", &R::ClientCertificate, B("308201"))
                              .F("requestedSessionTimeout", &R::RequestedSessionTimeout, Dbl(1200000.5))
                              .F("maxResponseMessageSize", &R::MaxResponseMessageSize, U32(0))
                              .Done()));
    }
    {
        using R = tns::CreateSessionResponse;
        // The authentication token is given twice for the two descriptions: AQIDBA== is the base64
        // form of the bytes 01 02 03 04. The server signature has two empty fields here, where
        // other messages have null ones, and the certificate before the endpoints is null.
        cases.push_back(M("with endpoints", "i=464",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, RespHeader(10))
                              .F("sessionId", &R::SessionId, Id(1, 1001))
                              .F("authenticationToken", &R::AuthenticationToken, BId(1, "AQIDBA==", "01020304"))
                              .F("revisedSessionTimeout", &R::RevisedSessionTimeout, Dbl(600000))
                              .F("serverNonce", &R::ServerNonce,
                                 B("aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899"))
                              .F("serverCertificate", &R::ServerCertificate, NullB())
                              .F("serverEndpoints", &R::ServerEndpoints, L<tns::EndpointDescription>({Endpoint(1, 0)}))
                              .F("serverSoftwareCertificates", &R::ServerSoftwareCertificates,
                                 L<tns::SignedSoftwareCertificate>({SoftwareCertificate("0102", "0304")}))
                              .F("serverSignature", &R::ServerSignature, Signature("", ""))
                              .F("maxRequestMessageSize", &R::MaxRequestMessageSize, U32(16777216))
                              .Done()));
    }
    {
        using A = tns::AnonymousIdentityToken;
        using U = tns::UserNameIdentityToken;
        using X = tns::X509IdentityToken;
        using I = tns::IssuedIdentityToken;
        // The trailing 1 is the number of structure bodies that must be read back, here the token
        // itself. The body's type id also chooses its decoder in BodyRecord.
        cases.push_back(M("anonymous token", "i=467",
                          Activate(11, StructEO(321, Build<A>().F("policyId", &A::PolicyId, S("anonymous")).Done())),
                          1));
        cases.push_back(
            M("user name token", "i=467",
              Activate(12, StructEO(324, Build<U>()
                                             .F("policyId", &U::PolicyId, S("username"))
                                             .F("userName", &U::UserName, S("operator"))
                                             .F("password", &U::Password, B("000000207365637265742070617373776f7264"))
                                             .F("encryptionAlgorithm", &U::EncryptionAlgorithm,
                                                S("http://www.w3.org/2001/04/xmlenc#rsa-oaep"))
                                             .Done())),
              1));
        // An empty user name and a null algorithm frame the password, so the body contains both
        // forms of a text without characters and its decoder must keep them apart.
        cases.push_back(M("user name token, plain password", "i=467",
                          Activate(13, StructEO(324, Build<U>()
                                                         .F("policyId", &U::PolicyId, S("username"))
                                                         .F("userName", &U::UserName, S(""))
                                                         .F("password", &U::Password, B("70617373"))
                                                         .F("encryptionAlgorithm", &U::EncryptionAlgorithm, NullS())
                                                         .Done())),
                          1));
        cases.push_back(
            M("x509 token", "i=467",
              Activate(14, StructEO(327, Build<X>()
                                             .F("policyId", &X::PolicyId, S("x509"))
                                             .F("certificateData", &X::CertificateData, B("3082030a30820212a003"))
                                             .Done())),
              1));
        // The fourth token kind. With it, all four ids that BodyRecord hands to New have been read
        // from the peer's bytes.
        cases.push_back(M("issued token", "i=467",
                          Activate(15, StructEO(940, Build<I>()
                                                         .F("policyId", &I::PolicyId, S("jwt"))
                                                         .F("tokenData", &I::TokenData, B("65794a68"))
                                                         .F("encryptionAlgorithm", &I::EncryptionAlgorithm, NullS())
                                                         .Done())),
                          1));
        // No body is expected, so the count stays at its default of zero; the absent object still
        // has to be written between the locale list and the signature.
        cases.push_back(M("no token", "i=467", Activate(16, NoEO())));
    }
    {
        using R = tns::ActivateSessionResponse;
        // An absent diagnostic info is followed by one with content. The first still takes its
        // place in the list, so leaving it out would break the count.
        cases.push_back(M("with results", "i=470",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, RespHeader(11))
                              .F("serverNonce", &R::ServerNonce,
                                 B("99887766554433221100ffeeddccbbaa99887766554433221100ffeeddccbbaa"))
                              .F("results", &R::Results, L<status_code::StatusCode>({SC(0), SC(0x80340000)}))
                              .F("diagnosticInfos", &R::DiagnosticInfos, L<ua::DiagnosticInfo>({NoDI(), DI(1, "x", 0)}))
                              .Done()));
        cases.push_back(M("null lists", "i=470",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, BareRespHeader(12))
                              .F("serverNonce", &R::ServerNonce, NullB())
                              .F("results", &R::Results, NullL<status_code::StatusCode>())
                              .F("diagnosticInfos", &R::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
                              .Done()));
    }
    {
        using R = tns::CloseSessionRequest;
        // This and the next case send both values of the flag, which is the last byte of the
        // message.
        cases.push_back(M("delete subscriptions", "i=473",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(17))
                              .F("deleteSubscriptions", &R::DeleteSubscriptions, Bool(true))
                              .Done()));
        cases.push_back(M("keep subscriptions", "i=473",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(18))
                              .F("deleteSubscriptions", &R::DeleteSubscriptions, Bool(false))
                              .Done()));
        using S2 = tns::CloseSessionResponse;
        cases.push_back(
            M("closed", "i=476", Build<S2>().F("responseHeader", &S2::ResponseHeader, RespHeader(17)).Done()));
    }
    ExpectAgreement(cases);
}

// ---- read and write --------------------------------------------------------------------

P<tns::ReadValueId> ReadId(P<ua::NodeId> node, uint32_t attribute, P<opc::String> range,
                           P<ua::QualifiedName> encoding) {
    using R = tns::ReadValueId;
    // The attribute id goes through Enum here because our field has the enum type; in WriteOne the
    // field is a plain 32-bit number. The helper serves the monitored items as well, where it
    // makes the item to monitor.
    return Build<R>()
        .F("nodeId", &R::NodeId, std::move(node))
        .F("attributeId", &R::AttributeId, Enum<attribute_id::AttributeId>(attribute))
        .F("indexRange", &R::IndexRange, std::move(range))
        .F("dataEncoding", &R::DataEncoding, std::move(encoding))
        .Done();
}

// The value comes last and has a variable shape, so it is passed in whole. A data value without
// optional parts is legal and leaves the other fields as they are.
P<tns::WriteValue> WriteOne(P<ua::NodeId> node, uint32_t attribute, P<opc::String> range, P<ua::DataValue> value) {
    using R = tns::WriteValue;
    return Build<R>()
        .F("nodeId", &R::NodeId, std::move(node))
        .F("attributeId", &R::AttributeId, U32(attribute))
        .F("indexRange", &R::IndexRange, std::move(range))
        .F("value", &R::Value, std::move(value))
        .Done();
}

TEST_F(MessagesPeer, ReadAndWrite) {
    std::vector<Msg> cases;
    {
        using R = tns::ReadRequest;
        // Three kinds of node id are used: numeric, string and GUID. The number 2258 is above 255
        // and so does not fit the shortest numeric form. The encoding name is null, filled and
        // empty in turn, and a range is given only in the middle element, so every element has
        // another layout.
        cases.push_back(M(
            "three nodes", "i=631",
            Build<R>()
                .F("requestHeader", &R::RequestHeader, ReqHeader(20))
                .F("maxAge", &R::MaxAge, Dbl(500))
                .F("timestampsToReturn", &R::TimestampsToReturn, U32(2))
                .F("nodesToRead", &R::NodesToRead,
                   L<tns::ReadValueId>({ReadId(Id(0, 2258), 13, NullS(), QN(0, nullptr)),
                                        ReadId(SId(2, "Pump.Speed"), 13, S("1:3"), QN(0, "Default Binary")),
                                        ReadId(GId(3, "00000000-0000-0000-0000-000000000001"), 4, NullS(), QN(0, ""))}))
                .Done()));
        // Zero age and a null list, with another choice of time-stamps from the first case.
        cases.push_back(M("null list, neither time-stamp", "i=631",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, BareReqHeader(21))
                              .F("maxAge", &R::MaxAge, Dbl(0))
                              .F("timestampsToReturn", &R::TimestampsToReturn, U32(3))
                              .F("nodesToRead", &R::NodesToRead, NullL<tns::ReadValueId>())
                              .Done()));
        // A negative age sets the sign bit of the double. Nothing is judged here: the codec must
        // carry the value, whatever a service thinks of it.
        cases.push_back(M("empty list", "i=631",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(22))
                              .F("maxAge", &R::MaxAge, Dbl(-1))
                              .F("timestampsToReturn", &R::TimestampsToReturn, U32(0))
                              .F("nodesToRead", &R::NodesToRead, L<tns::ReadValueId>({}))
                              .Done()));
    }
    {
        using R = tns::ReadResponse;
        // The four values have different sets of parts: value with times, status with one time,
        // value with status, and nothing at all. Each part is announced by a mask at the front of
        // its value, so a wrong bit shifts the elements after it. The last one is the mask alone.
        cases.push_back(
            M("values and diagnostics", "i=634",
              Build<R>()
                  .F("responseHeader", &R::ResponseHeader, RespHeader(20))
                  .F("results", &R::Results,
                     L<ua::DataValue>(
                         {DV({.Value = VDouble(21.5), .Source = kT0, .SourcePicoseconds = 7, .Server = kT0 + 1}),
                          DV({.Status = 0x80340000, .Server = kT0}), DV({.Value = VString("ok"), .Status = 0x40000000}),
                          DV({})}))
                  .F("diagnosticInfos", &R::DiagnosticInfos,
                     L<ua::DiagnosticInfo>({NoDI(), DI(7, "bad node", 0x80340000)}))
                  .Done()));
        // The header carries a failing status, as when a whole call is refused, and both lists are
        // null instead of empty.
        cases.push_back(M("null lists", "i=634",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, BareRespHeader(21, 0x800E0000))
                              .F("results", &R::Results, NullL<ua::DataValue>())
                              .F("diagnosticInfos", &R::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
                              .Done()));
    }
    {
        using R = tns::WriteRequest;
        // The second value states a status of zero outright where the first gives none. It also
        // has picoseconds for the server time but not for the source time, so the two optional
        // fields cannot be exchanged unnoticed.
        cases.push_back(
            M("two values", "i=673",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, ReqHeader(23))
                  .F("nodesToWrite", &R::NodesToWrite,
                     L<tns::WriteValue>({WriteOne(SId(2, "Setpoint"), 13, NullS(), DV({.Value = VDouble(42)})),
                                         WriteOne(Id(2, 77), 13, S("2"),
                                                  DV({.Value = VInt32(-5),
                                                      .Status = 0,
                                                      .Source = kT0,
                                                      .Server = kT0 + 5,
                                                      .ServerPicoseconds = 99}))}))
                  .Done()));
        cases.push_back(M("null list", "i=673",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, BareReqHeader(24))
                              .F("nodesToWrite", &R::NodesToWrite, NullL<tns::WriteValue>())
                              .Done()));
    }
    {
        using R = tns::WriteResponse;
        // Three statuses followed by an empty list of diagnostics; the sparse case after this one
        // has null in both places.
        cases.push_back(
            M("results", "i=676",
              Build<R>()
                  .F("responseHeader", &R::ResponseHeader, RespHeader(23))
                  .F("results", &R::Results, L<status_code::StatusCode>({SC(0), SC(0x803B0000), SC(0x80740000)}))
                  .F("diagnosticInfos", &R::DiagnosticInfos, L<ua::DiagnosticInfo>({}))
                  .Done()));
        cases.push_back(M("null lists", "i=676",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, BareRespHeader(24))
                              .F("results", &R::Results, NullL<status_code::StatusCode>())
                              .F("diagnosticInfos", &R::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
                              .Done()));
    }
    ExpectAgreement(cases);
}

// ---- browse and translate --------------------------------------------------------------

P<tns::BrowseDescription> BrowseOne(P<ua::NodeId> node, uint32_t direction, uint32_t classMask, uint32_t resultMask) {
    using R = tns::BrowseDescription;
    // The reference type and the subtype flag are the same for each node. The masks arrive as
    // plain numbers and may be sums of several bits, so the enum types on our side have to hold
    // values that are no single enumerator.
    return Build<R>()
        .F("nodeId", &R::NodeId, std::move(node))
        .F("browseDirection", &R::BrowseDirection, Enum<browse_direction::BrowseDirection>(direction))
        .F("referenceTypeId", &R::ReferenceTypeId, Id(0, 33))
        .F("includeSubtypes", &R::IncludeSubtypes, Bool(true))
        .F("nodeClassMask", &R::NodeClassMask, Enum<node_class::NodeClass>(classMask))
        .F("resultMask", &R::ResultMask, Enum<browse_result_mask::BrowseResultMask>(resultMask))
        .Done();
}

// The target is an expanded node id, which can carry a namespace uri and a server index. The
// display name has no locale, so only its text part is written, and the same name serves for the
// browse name.
P<tns::ReferenceDescription> Reference(P<ua::ExpandedNodeId> target, uint32_t nodeClass, const char* name) {
    using R = tns::ReferenceDescription;
    return Build<R>()
        .F("referenceTypeId", &R::ReferenceTypeId, Id(0, 35))
        .F("isForward", &R::IsForward, Bool(true))
        .F("nodeId", &R::NodeId, std::move(target))
        .F("browseName", &R::BrowseName, QN(2, name))
        .F("displayName", &R::DisplayName, LT(nullptr, name))
        .F("nodeClass", &R::NodeClass, Enum<node_class::NodeClass>(nodeClass))
        .F("typeDefinition", &R::TypeDefinition, XId(0, 61))
        .Done();
}

// Takes the continuation point and the references as ready pairs, so that a caller can make either
// one null.
P<tns::BrowseResult> BrowseResultOf(uint32_t status, P<opc::ByteString> continuation,
                                    P<opc::List<tns::ReferenceDescription>> refs) {
    using R = tns::BrowseResult;
    return Build<R>()
        .F("statusCode", &R::StatusCode, SC(status))
        .F("continuationPoint", &R::ContinuationPoint, std::move(continuation))
        .F("references", &R::References, std::move(refs))
        .Done();
}

// Shared by the responses to Browse and BrowseNext, which carry the same list type. The first
// result mixes a plain numeric target with string targets that have a namespace uri, so the
// optional parts of the expanded id vary from element to element. The second is a failure with
// both of its other fields null.
P<opc::List<tns::BrowseResult>> SomeBrowseResults() {
    return L<tns::BrowseResult>(
        {BrowseResultOf(0, B("00000001"),
                        L<tns::ReferenceDescription>(
                            {Reference(XId(2, 5001), 2, "Pump"),
                             Reference(XSId(1, std::string("urn:velmora:remote"), 0, "Remote.Node"), 1, "Remote"),
                             Reference(XSId(0, std::string("http://example.com/UA/"), 4, "Start"), 4, "Start")})),
         BrowseResultOf(0x80340000, NullB(), NullL<tns::ReferenceDescription>())});
}

// The subtype flag is the opposite of the inverse flag. The two bytes lie side by side, and
// because they always differ, a side that swapped them would be found out: a forward step is
// written 00 01, an inverse one 01 00.
P<tns::RelativePathElement> Step(uint32_t reference, bool inverse, const char* name) {
    using R = tns::RelativePathElement;
    return Build<R>()
        .F("referenceTypeId", &R::ReferenceTypeId, Id(0, reference))
        .F("isInverse", &R::IsInverse, Bool(inverse))
        .F("includeSubtypes", &R::IncludeSubtypes, Bool(!inverse))
        .F("targetName", &R::TargetName, QN(2, name))
        .Done();
}

// The relative path adds no bytes of its own, only its list of steps, but it is a record on both
// sides and so has to be built as one.
P<tns::BrowsePath> Path(P<ua::NodeId> start, P<opc::List<tns::RelativePathElement>> elements) {
    using R = tns::BrowsePath;
    using RP = tns::RelativePath;
    return Build<R>()
        .F("startingNode", &R::StartingNode, std::move(start))
        .F("relativePath", &R::RelativePath, Build<RP>().F("elements", &RP::Elements, std::move(elements)).Done())
        .Done();
}

// The index is a plain 32-bit number; its largest value is used below for a target at the end of
// its path.
P<tns::BrowsePathTarget> Target(P<ua::ExpandedNodeId> id, uint32_t remaining) {
    using R = tns::BrowsePathTarget;
    return Build<R>()
        .F("targetId", &R::TargetId, std::move(id))
        .F("remainingPathIndex", &R::RemainingPathIndex, U32(remaining))
        .Done();
}

// The list comes as a pair, so a failed path can have a null list where a path that was found has
// targets.
P<tns::BrowsePathResult> PathResult(uint32_t status, P<opc::List<tns::BrowsePathTarget>> targets) {
    using R = tns::BrowsePathResult;
    return Build<R>().F("statusCode", &R::StatusCode, SC(status)).F("targets", &R::Targets, std::move(targets)).Done();
}

// Covers nested lists above all: results holding references, and paths holding steps. An inner
// list that is null or empty sits next to a filled one wherever the type allows it, so a wrong
// inner count damages a neighbour and not just itself.
TEST_F(MessagesPeer, BrowseAndTranslate) {
    std::vector<Msg> cases;
    {
        using R = tns::BrowseRequest;
        using V = tns::ViewDescription;
        // The class mask 3 is 1 + 2 and the result mask 63 is the sum of the six lowest bits, so
        // sums of flags are really sent. The first node also uses mask 0.
        cases.push_back(
            M("two nodes in a view", "i=527",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, ReqHeader(30))
                  .F("view", &R::View,
                     Build<V>()
                         .F("viewId", &V::ViewId, Id(2, 900))
                         .F("timestamp", &V::Timestamp, T(kT0))
                         .F("viewVersion", &V::ViewVersion, U32(3))
                         .Done())
                  .F("requestedMaxReferencesPerNode", &R::RequestedMaxReferencesPerNode, U32(100))
                  .F("nodesToBrowse", &R::NodesToBrowse,
                     L<tns::BrowseDescription>({BrowseOne(Id(0, 85), 0, 0, 63), BrowseOne(SId(2, "Pump"), 2, 3, 1)}))
                  .Done()));
        // A view that is not wanted is still written in full, as a null id, a zero time and
        // version 0. It has no short form, so leaving it out would shift the fields after it.
        cases.push_back(M("null list, no view", "i=527",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, BareReqHeader(31))
                              .F("view", &R::View,
                                 Build<V>()
                                     .F("viewId", &V::ViewId, Id(0, 0))
                                     .F("timestamp", &V::Timestamp, T(0))
                                     .F("viewVersion", &V::ViewVersion, U32(0))
                                     .Done())
                              .F("requestedMaxReferencesPerNode", &R::RequestedMaxReferencesPerNode, U32(0))
                              .F("nodesToBrowse", &R::NodesToBrowse, NullL<tns::BrowseDescription>())
                              .Done()));
    }
    {
        using R = tns::BrowseResponse;
        cases.push_back(M("references and a failure", "i=530",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, RespHeader(30))
                              .F("results", &R::Results, SomeBrowseResults())
                              .F("diagnosticInfos", &R::DiagnosticInfos, L<ua::DiagnosticInfo>({}))
                              .Done()));
        cases.push_back(M("null lists", "i=530",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, BareRespHeader(31))
                              .F("results", &R::Results, NullL<tns::BrowseResult>())
                              .F("diagnosticInfos", &R::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
                              .Done()));
    }
    {
        using R = tns::BrowseNextRequest;
        // The list holds a filled, an empty and a null byte string. The last two are lengths 0 and
        // -1, and as elements of a list both must keep their place.
        cases.push_back(
            M("release two points", "i=533",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, ReqHeader(32))
                  .F("releaseContinuationPoints", &R::ReleaseContinuationPoints, Bool(true))
                  .F("continuationPoints", &R::ContinuationPoints, L<opc::ByteString>({B("00000001"), B(""), NullB()}))
                  .Done()));
        cases.push_back(M("null list", "i=533",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(33))
                              .F("releaseContinuationPoints", &R::ReleaseContinuationPoints, Bool(false))
                              .F("continuationPoints", &R::ContinuationPoints, NullL<opc::ByteString>())
                              .Done()));
    }
    {
        using R = tns::BrowseNextResponse;
        // Has the same results as the browse response, now under another id and with a diagnostic
        // info whose text is empty.
        cases.push_back(M("references", "i=536",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, RespHeader(32))
                              .F("results", &R::Results, SomeBrowseResults())
                              .F("diagnosticInfos", &R::DiagnosticInfos, L<ua::DiagnosticInfo>({DI(2, "", 0)}))
                              .Done()));
    }
    {
        using R = tns::TranslateBrowsePathsToNodeIdsRequest;
        // The paths have two steps, an empty list and a null list. The two steps also go in
        // opposite directions, so both values of each flag occur within one list.
        cases.push_back(
            M("two paths", "i=554",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, ReqHeader(34))
                  .F("browsePaths", &R::BrowsePaths,
                     L<tns::BrowsePath>({Path(Id(0, 85), L<tns::RelativePathElement>(
                                                             {Step(35, false, "Plant"), Step(47, true, "Pump")})),
                                         Path(SId(2, "Root"), L<tns::RelativePathElement>({})),
                                         Path(Id(0, 84), NullL<tns::RelativePathElement>())}))
                  .Done()));
        cases.push_back(M("null list", "i=554",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, BareReqHeader(35))
                              .F("browsePaths", &R::BrowsePaths, NullL<tns::BrowsePath>())
                              .Done()));
    }
    {
        using R = tns::TranslateBrowsePathsToNodeIdsResponse;
        // The remaining index is at its maximum for a path followed to its end and 1 for a target
        // in another namespace uri. The second result is 0x806F0000, no match, with null targets.
        cases.push_back(
            M("targets", "i=557",
              Build<R>()
                  .F("responseHeader", &R::ResponseHeader, RespHeader(34))
                  .F("results", &R::Results,
                     L<tns::BrowsePathResult>(
                         {PathResult(0, L<tns::BrowsePathTarget>({Target(XId(2, 5001), 0xFFFFFFFF),
                                                                  Target(XSId(3, std::string("urn:x"), 0, "Far"), 1)})),
                          PathResult(0x806F0000, NullL<tns::BrowsePathTarget>())}))
                  .F("diagnosticInfos", &R::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
                  .Done()));
    }
    ExpectAgreement(cases);
}

// ---- monitored items -------------------------------------------------------------------

P<tns::DataChangeFilter> Filter(uint32_t trigger, uint32_t deadbandType, double deadband) {
    using R = tns::DataChangeFilter;
    // Always 16 bytes on the wire: 4 for the trigger, 4 for the deadband type and 8 for the
    // double. The known differences at the end count on that size.
    return Build<R>()
        .F("trigger", &R::Trigger, Enum<data_change_trigger::DataChangeTrigger>(trigger))
        .F("deadbandType", &R::DeadbandType, U32(deadbandType))
        .F("deadbandValue", &R::DeadbandValue, Dbl(deadband))
        .Done();
}

// The flag follows the parity of the handle, so neighbouring items get different values: handle
// 101 gives false and 102 gives true. The queue size and the interval are fixed.
P<tns::MonitoringParameters> Parameters(uint32_t handle, P<ua::ExtensionObject> filter) {
    using R = tns::MonitoringParameters;
    return Build<R>()
        .F("clientHandle", &R::ClientHandle, U32(handle))
        .F("samplingInterval", &R::SamplingInterval, Dbl(250.5))
        .F("filter", &R::Filter, std::move(filter))
        .F("queueSize", &R::QueueSize, U32(10))
        .F("discardOldest", &R::DiscardOldest, Bool(handle % 2 == 0))
        .Done();
}

// The client handle is made from the mode, so mode 2 gives handle 102 and mode 1 gives 101. The
// attribute is 13 throughout, with no range and a null encoding name.
P<tns::MonitoredItemCreateRequest> ItemToCreate(P<ua::NodeId> node, uint32_t mode, P<ua::ExtensionObject> filter) {
    using R = tns::MonitoredItemCreateRequest;
    return Build<R>()
        .F("itemToMonitor", &R::ItemToMonitor, ReadId(std::move(node), 13, NullS(), QN(0, nullptr)))
        .F("monitoringMode", &R::MonitoringMode, Enum<monitoring_mode::MonitoringMode>(mode))
        .F("requestedParameters", &R::RequestedParameters, Parameters(100 + mode, std::move(filter)))
        .Done();
}

// The filter and the filter result travel as extension objects, so these cases are the ones that
// tie the message codec to the filter's own decoder. Filters with a known id are counted; absent
// and opaque ones are not.
TEST_F(MessagesPeer, MonitoredItems) {
    std::vector<Msg> cases;
    {
        using R = tns::CreateMonitoredItemsRequest;
        // Both items carry a filter, and both bodies must be found and read, hence the count of 2.
        // The items differ in node id form, mode and filter values, which would expose a body read
        // into the wrong item.
        cases.push_back(M("with data-change filters", "i=751",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(40))
                              .F("subscriptionId", &R::SubscriptionId, U32(7))
                              .F("timestampsToReturn", &R::TimestampsToReturn, U32(2))
                              .F("itemsToCreate", &R::ItemsToCreate,
                                 L<tns::MonitoredItemCreateRequest>(
                                     {ItemToCreate(SId(2, "Temp"), 2, StructEO(724, Filter(1, 1, 0.5))),
                                      ItemToCreate(Id(2, 8), 1, StructEO(724, Filter(2, 2, 10)))}))
                              .Done(),
                          2));
        // Neither item adds to the count: the first has no filter object at all, and the second
        // has one under id 725, for which BodyRecord has no decoder. Its four bytes must still
        // come back unchanged.
        cases.push_back(
            M("without filters", "i=751",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, ReqHeader(41))
                  .F("subscriptionId", &R::SubscriptionId, U32(7))
                  .F("timestampsToReturn", &R::TimestampsToReturn, U32(0))
                  .F("itemsToCreate", &R::ItemsToCreate,
                     L<tns::MonitoredItemCreateRequest>({ItemToCreate(SId(2, "Temp"), 0, NoEO()),
                                                         ItemToCreate(Id(2, 9), 2, OpaqueEO(725, "00000000"))}))
                  .Done()));
        cases.push_back(M("null list", "i=751",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, BareReqHeader(42))
                              .F("subscriptionId", &R::SubscriptionId, U32(0))
                              .F("timestampsToReturn", &R::TimestampsToReturn, U32(3))
                              .F("itemsToCreate", &R::ItemsToCreate, NullL<tns::MonitoredItemCreateRequest>())
                              .Done()));
    }
    {
        using R = tns::CreateMonitoredItemsResponse;
        using Res = tns::MonitoredItemCreateResult;
        // A filter result is passed in whole, so a result can go without one or carry an opaque
        // body. The interval and the queue size are the same for each result.
        auto result = [](uint32_t status, uint32_t id, P<ua::ExtensionObject> filterResult) {
            return Build<Res>()
                .F("statusCode", &Res::StatusCode, SC(status))
                .F("monitoredItemId", &Res::MonitoredItemId, U32(id))
                .F("revisedSamplingInterval", &Res::RevisedSamplingInterval, Dbl(250))
                .F("revisedQueueSize", &Res::RevisedQueueSize, U32(10))
                .F("filterResult", &Res::FilterResult, std::move(filterResult))
                .Done();
        };
        // The failed item has id 0 and an opaque filter result of two bytes, which is kept but not
        // counted.
        cases.push_back(M(
            "results", "i=754",
            Build<R>()
                .F("responseHeader", &R::ResponseHeader, RespHeader(40))
                .F("results", &R::Results, L<Res>({result(0, 1, NoEO()), result(0x80440000, 0, OpaqueEO(731, "0102"))}))
                .F("diagnosticInfos", &R::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
                .Done()));
    }
    {
        using R = tns::ModifyMonitoredItemsRequest;
        using Item = tns::MonitoredItemModifyRequest;
        // Client handles start at 200 here and at 100 for creation. Item 1 gets handle 201 and
        // with it false for the flag that Parameters derives from parity; item 2 gets 202 and
        // true.
        auto item = [](uint32_t id, P<ua::ExtensionObject> filter) {
            return Build<Item>()
                .F("monitoredItemId", &Item::MonitoredItemId, U32(id))
                .F("requestedParameters", &Item::RequestedParameters, Parameters(200 + id, std::move(filter)))
                .Done();
        };
        // Only the first item has a filter, so the count is 1. All the filter's fields are zero,
        // yet its body still has 16 bytes and must not be taken for an empty one.
        cases.push_back(M("with and without a filter", "i=763",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(43))
                              .F("subscriptionId", &R::SubscriptionId, U32(7))
                              .F("timestampsToReturn", &R::TimestampsToReturn, U32(1))
                              .F("itemsToModify", &R::ItemsToModify,
                                 L<Item>({item(1, StructEO(724, Filter(0, 0, 0))), item(2, NoEO())}))
                              .Done(),
                          1));
        cases.push_back(M("null list", "i=763",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(44))
                              .F("subscriptionId", &R::SubscriptionId, U32(7))
                              .F("timestampsToReturn", &R::TimestampsToReturn, U32(2))
                              .F("itemsToModify", &R::ItemsToModify, NullL<Item>())
                              .Done()));
    }
    {
        using R = tns::ModifyMonitoredItemsResponse;
        using Res = tns::MonitoredItemModifyResult;
        // Unlike the result of a creation, this one has no item id: the statuses match the request
        // by position.
        cases.push_back(M("results", "i=766",
                          Build<R>()
                              .F("responseHeader", &R::ResponseHeader, RespHeader(43))
                              .F("results", &R::Results,
                                 L<Res>({Build<Res>()
                                             .F("statusCode", &Res::StatusCode, SC(0))
                                             .F("revisedSamplingInterval", &Res::RevisedSamplingInterval, Dbl(1000))
                                             .F("revisedQueueSize", &Res::RevisedQueueSize, U32(1))
                                             .F("filterResult", &Res::FilterResult, NoEO())
                                             .Done()}))
                              .F("diagnosticInfos", &R::DiagnosticInfos, L<ua::DiagnosticInfo>({}))
                              .Done()));
    }
    {
        using R = tns::SetMonitoringModeRequest;
        // The list elements are bare 32-bit numbers, the largest value among them, so a signed
        // reading would show in the peer's bytes.
        cases.push_back(
            M("sampling", "i=769",
              Build<R>()
                  .F("requestHeader", &R::RequestHeader, ReqHeader(45))
                  .F("subscriptionId", &R::SubscriptionId, U32(7))
                  .F("monitoringMode", &R::MonitoringMode, Enum<monitoring_mode::MonitoringMode>(1))
                  .F("monitoredItemIds", &R::MonitoredItemIds, L<uint32_t>({U32(1), U32(2), U32(0xFFFFFFFF)}))
                  .Done()));
        // Mode 0 with a null list: two fields whose bytes are easily confused with defaults, yet
        // both have to be written.
        cases.push_back(M("null list", "i=769",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(46))
                              .F("subscriptionId", &R::SubscriptionId, U32(7))
                              .F("monitoringMode", &R::MonitoringMode, Enum<monitoring_mode::MonitoringMode>(0))
                              .F("monitoredItemIds", &R::MonitoredItemIds, NullL<uint32_t>())
                              .Done()));
        using S2 = tns::SetMonitoringModeResponse;
        cases.push_back(M("results", "i=772",
                          Build<S2>()
                              .F("responseHeader", &S2::ResponseHeader, RespHeader(45))
                              .F("results", &S2::Results, L<status_code::StatusCode>({SC(0), SC(0x80420000)}))
                              .F("diagnosticInfos", &S2::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
                              .Done()));
    }
    {
        using R = tns::DeleteMonitoredItemsRequest;
        // The request names the items in a filled list and then, in the next case, in an empty
        // one. An empty list is a valid message for the codec, whatever the service makes of it.
        cases.push_back(M("two items", "i=781",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(47))
                              .F("subscriptionId", &R::SubscriptionId, U32(7))
                              .F("monitoredItemIds", &R::MonitoredItemIds, L<uint32_t>({U32(1), U32(2)}))
                              .Done()));
        cases.push_back(M("empty list", "i=781",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(48))
                              .F("subscriptionId", &R::SubscriptionId, U32(7))
                              .F("monitoredItemIds", &R::MonitoredItemIds, L<uint32_t>({}))
                              .Done()));
        using S2 = tns::DeleteMonitoredItemsResponse;
        // The diagnostics list is shorter than the list of results. The codec treats the two as
        // independent lists and must not pair them up.
        cases.push_back(
            M("results", "i=784",
              Build<S2>()
                  .F("responseHeader", &S2::ResponseHeader, RespHeader(47))
                  .F("results", &S2::Results, L<status_code::StatusCode>({SC(0), SC(0x80420000)}))
                  .F("diagnosticInfos", &S2::DiagnosticInfos, L<ua::DiagnosticInfo>({DI(4, "gone", 0x80420000)}))
                  .Done()));
    }
    ExpectAgreement(cases);
}

// ---- subscriptions ---------------------------------------------------------------------

TEST_F(MessagesPeer, Subscriptions) {
    // These messages are mostly runs of fixed-size fields, where two neighbours of equal width can
    // be exchanged without changing the length. The cases therefore give adjacent counts different
    // values, so that such a swap changes the bytes.
    std::vector<Msg> cases;
    {
        using R = tns::CreateSubscriptionRequest;
        // The interval 100.25 is exact in a double. Priority 200 lies above 127, so a signed byte
        // on either side would be noticed, and the flag before it is true, which keeps the last
        // two bytes distinct.
        cases.push_back(M("create", "i=787",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(50))
                              .F("requestedPublishingInterval", &R::RequestedPublishingInterval, Dbl(100.25))
                              .F("requestedLifetimeCount", &R::RequestedLifetimeCount, U32(3000))
                              .F("requestedMaxKeepAliveCount", &R::RequestedMaxKeepAliveCount, U32(10))
                              .F("maxNotificationsPerPublish", &R::MaxNotificationsPerPublish, U32(0))
                              .F("publishingEnabled", &R::PublishingEnabled, Bool(true))
                              .F("priority", &R::Priority, U8(200))
                              .Done()));
        using S2 = tns::CreateSubscriptionResponse;
        cases.push_back(M("created", "i=790",
                          Build<S2>()
                              .F("responseHeader", &S2::ResponseHeader, RespHeader(50))
                              .F("subscriptionId", &S2::SubscriptionId, U32(7))
                              .F("revisedPublishingInterval", &S2::RevisedPublishingInterval, Dbl(100))
                              .F("revisedLifetimeCount", &S2::RevisedLifetimeCount, U32(3000))
                              .F("revisedMaxKeepAliveCount", &S2::RevisedMaxKeepAliveCount, U32(10))
                              .Done()));
    }
    {
        using R = tns::ModifySubscriptionRequest;
        // The same group of fields as in the creation, with the subscription id in front and
        // without the publishing flag. Interval 0 and priority 0 put the zero values at both ends
        // of the group.
        cases.push_back(M("modify", "i=793",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(51))
                              .F("subscriptionId", &R::SubscriptionId, U32(7))
                              .F("requestedPublishingInterval", &R::RequestedPublishingInterval, Dbl(0))
                              .F("requestedLifetimeCount", &R::RequestedLifetimeCount, U32(60))
                              .F("requestedMaxKeepAliveCount", &R::RequestedMaxKeepAliveCount, U32(20))
                              .F("maxNotificationsPerPublish", &R::MaxNotificationsPerPublish, U32(1000))
                              .F("priority", &R::Priority, U8(0))
                              .Done()));
        using S2 = tns::ModifySubscriptionResponse;
        // The response does not repeat the subscription id, unlike the response to a creation, so
        // its revised interval follows the header directly.
        cases.push_back(M("modified", "i=796",
                          Build<S2>()
                              .F("responseHeader", &S2::ResponseHeader, RespHeader(51))
                              .F("revisedPublishingInterval", &S2::RevisedPublishingInterval, Dbl(50))
                              .F("revisedLifetimeCount", &S2::RevisedLifetimeCount, U32(60))
                              .F("revisedMaxKeepAliveCount", &S2::RevisedMaxKeepAliveCount, U32(20))
                              .Done()));
    }
    {
        using R = tns::SetPublishingModeRequest;
        // The flag comes before the list, so the count starts at an odd distance from the header's
        // end. Nothing is aligned on the wire, and a reader that padded would fail.
        cases.push_back(M("disable two", "i=799",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(52))
                              .F("publishingEnabled", &R::PublishingEnabled, Bool(false))
                              .F("subscriptionIds", &R::SubscriptionIds, L<uint32_t>({U32(7), U32(8)}))
                              .Done()));
        cases.push_back(M("null list", "i=799",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(53))
                              .F("publishingEnabled", &R::PublishingEnabled, Bool(true))
                              .F("subscriptionIds", &R::SubscriptionIds, NullL<uint32_t>())
                              .Done()));
        using S2 = tns::SetPublishingModeResponse;
        // One good and one failing status, in the order of the ids sent in the request.
        cases.push_back(M("results", "i=802",
                          Build<S2>()
                              .F("responseHeader", &S2::ResponseHeader, RespHeader(52))
                              .F("results", &S2::Results, L<status_code::StatusCode>({SC(0), SC(0x80280000)}))
                              .F("diagnosticInfos", &S2::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
                              .Done()));
    }
    {
        using R = tns::DeleteSubscriptionsRequest;
        cases.push_back(M("two", "i=847",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(54))
                              .F("subscriptionIds", &R::SubscriptionIds, L<uint32_t>({U32(7), U32(8)}))
                              .Done()));
        // A null list here and an empty one in the monitored items above cover both forms of a
        // request that names nothing.
        cases.push_back(M("null list", "i=847",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(55))
                              .F("subscriptionIds", &R::SubscriptionIds, NullL<uint32_t>())
                              .Done()));
        using S2 = tns::DeleteSubscriptionsResponse;
        cases.push_back(M("results", "i=850",
                          Build<S2>()
                              .F("responseHeader", &S2::ResponseHeader, RespHeader(54))
                              .F("results", &S2::Results, L<status_code::StatusCode>({SC(0), SC(0x80280000)}))
                              .F("diagnosticInfos", &S2::DiagnosticInfos, L<ua::DiagnosticInfo>({}))
                              .Done()));
    }
    {
        using R = tns::TransferSubscriptionsRequest;
        // The list is followed by the flag, the reverse of the publishing-mode request, so the
        // flag is found only if the list was read to its end.
        cases.push_back(M("with initial values", "i=841",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(56))
                              .F("subscriptionIds", &R::SubscriptionIds, L<uint32_t>({U32(7)}))
                              .F("sendInitialValues", &R::SendInitialValues, Bool(true))
                              .Done()));
        using S2 = tns::TransferSubscriptionsResponse;
        using TR = tns::TransferResult;
        // A list inside a list: the first result offers two sequence numbers, while the second
        // failed and has a null list. If null were written as empty, the last four bytes of that
        // result would change from FF FF FF FF to zeros.
        cases.push_back(M(
            "results", "i=844",
            Build<S2>()
                .F("responseHeader", &S2::ResponseHeader, RespHeader(56))
                .F("results", &S2::Results,
                   L<TR>(
                       {Build<TR>()
                            .F("statusCode", &TR::StatusCode, SC(0))
                            .F("availableSequenceNumbers", &TR::AvailableSequenceNumbers, L<uint32_t>({U32(4), U32(5)}))
                            .Done(),
                        Build<TR>()
                            .F("statusCode", &TR::StatusCode, SC(0x80280000))
                            .F("availableSequenceNumbers", &TR::AvailableSequenceNumbers, NullL<uint32_t>())
                            .Done()}))
                .F("diagnosticInfos", &S2::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
                .Done()));
    }
    ExpectAgreement(cases);
}

// ---- publishing ------------------------------------------------------------------------

P<tns::DataChangeNotification> DataChange() {
    using R = tns::DataChangeNotification;
    using N = tns::MonitoredItemNotification;
    // The body that goes under id 811, a list of notifications with one data value each. The
    // values differ in type and in which times and status they carry, so the optional parts are
    // tried inside an extension object as well as directly in a message.
    auto item = [](uint32_t handle, P<ua::DataValue> v) {
        return Build<N>().F("clientHandle", &N::ClientHandle, U32(handle)).F("value", &N::Value, std::move(v)).Done();
    };
    return Build<R>()
        .F("monitoredItems", &R::MonitoredItems,
           L<N>({item(101, DV({.Value = VDouble(21.5), .Source = kT0, .Server = kT0 + 2})),
                 item(102, DV({.Value = VInt32(3), .Status = 0x40940000, .Source = kT0, .SourcePicoseconds = 5}))}))
        .F("diagnosticInfos", &R::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
        .Done();
}

// The body that goes under id 820: a status and a diagnostic info that is absent but still takes
// its place in the bytes.
P<tns::StatusChangeNotification> StatusChange(uint32_t status) {
    using R = tns::StatusChangeNotification;
    return Build<R>().F("status", &R::Status, SC(status)).F("diagnosticInfo", &R::DiagnosticInfo, NoDI()).Done();
}

// The publish time moves with the sequence number by one tick each, so no two messages in these
// cases are equal apart from their contents. The list of notifications may be filled, empty or
// null.
P<tns::NotificationMessage> Notifications(uint32_t sequence, P<opc::List<ua::ExtensionObject>> data) {
    using R = tns::NotificationMessage;
    return Build<R>()
        .F("sequenceNumber", &R::SequenceNumber, U32(sequence))
        .F("publishTime", &R::PublishTime, T(kT0 + sequence))
        .F("notificationData", &R::NotificationData, std::move(data))
        .Done();
}

// Sets the more-notifications flag from the parity of the handle: 60 sends false and 61 sends
// true, so the cases below try both without a further argument. The notification message stands in
// the middle, followed by two more lists, which are read correctly only if every body length in it
// is right.
P<tns::PublishResponse> Published(uint32_t handle, P<tns::NotificationMessage> message,
                                  P<opc::List<uint32_t>> available) {
    using R = tns::PublishResponse;
    return Build<R>()
        .F("responseHeader", &R::ResponseHeader, RespHeader(handle))
        .F("subscriptionId", &R::SubscriptionId, U32(7))
        .F("availableSequenceNumbers", &R::AvailableSequenceNumbers, std::move(available))
        .F("moreNotifications", &R::MoreNotifications, Bool(handle % 2 == 1))
        .F("notificationMessage", &R::NotificationMessage, std::move(message))
        .F("results", &R::Results, L<status_code::StatusCode>({SC(0), SC(0x807A0000)}))
        .F("diagnosticInfos", &R::DiagnosticInfos, NullL<ua::DiagnosticInfo>())
        .Done();
}

TEST_F(MessagesPeer, Publishing) {
    std::vector<Msg> cases;
    {
        using R = tns::PublishRequest;
        using A = tns::SubscriptionAcknowledgement;
        // Subscription and sequence number are both 32-bit, so each acknowledgement below uses two
        // different numbers to expose a swap.
        auto ack = [](uint32_t sub, uint32_t seq) {
            return Build<A>()
                .F("subscriptionId", &A::SubscriptionId, U32(sub))
                .F("sequenceNumber", &A::SequenceNumber, U32(seq))
                .Done();
        };
        cases.push_back(M("two acknowledgements", "i=826",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(60))
                              .F("subscriptionAcknowledgements", &R::SubscriptionAcknowledgements,
                                 L<A>({ack(7, 1), ack(8, 0xFFFFFFFF)}))
                              .Done()));
        cases.push_back(M("null list", "i=826",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(61))
                              .F("subscriptionAcknowledgements", &R::SubscriptionAcknowledgements, NullL<A>())
                              .Done()));
    }
    // The expected count of 1 covers the extension object only. The data values inside it belong
    // to that body and are not counted by themselves.
    cases.push_back(
        M("data change (i=811)", "i=829",
          Published(60, Notifications(1, L<ua::ExtensionObject>({StructEO(811, DataChange())})), L<uint32_t>({U32(1)})),
          1));
    cases.push_back(M("status change (i=820)", "i=829",
                      Published(61, Notifications(2, L<ua::ExtensionObject>({StructEO(820, StatusChange(0x800A0000))})),
                                L<uint32_t>({})),
                      1));
    // The unknown body stands between the two known ones. It must be kept by its length alone, for
    // its contents mean nothing to either decoder; a mistake there would spoil the status change
    // after it. Three objects travel, and two are counted.
    cases.push_back(
        M("both notifications and an unknown one", "i=829",
          Published(62,
                    Notifications(3, L<ua::ExtensionObject>({StructEO(811, DataChange()), OpaqueEO(9999, "00"),
                                                             StructEO(820, StatusChange(0))})),
                    NullL<uint32_t>()),
          2));
    // A keep-alive has an empty list of notifications. The next case has a null one, and the two
    // must stay distinct through both codecs.
    cases.push_back(
        M("keep-alive", "i=829", Published(63, Notifications(4, L<ua::ExtensionObject>({})), NullL<uint32_t>())));
    cases.push_back(M("null notification list", "i=829",
                      Published(64, Notifications(5, NullL<ua::ExtensionObject>()), NullL<uint32_t>())));
    {
        using R = tns::RepublishRequest;
        cases.push_back(M("republish", "i=832",
                          Build<R>()
                              .F("requestHeader", &R::RequestHeader, ReqHeader(65))
                              .F("subscriptionId", &R::SubscriptionId, U32(7))
                              .F("retransmitSequenceNumber", &R::RetransmitSequenceNumber, U32(3))
                              .Done()));
        using S2 = tns::RepublishResponse;
        // The same notification record as in a publish response, so a body that arrives by this
        // way is decoded and counted just the same.
        cases.push_back(M("republished data change", "i=835",
                          Build<S2>()
                              .F("responseHeader", &S2::ResponseHeader, RespHeader(65))
                              .F("notificationMessage", &S2::NotificationMessage,
                                 Notifications(3, L<ua::ExtensionObject>({StructEO(811, DataChange())})))
                              .Done(),
                          1));
    }
    ExpectAgreement(cases);
}

// ---- known differences -----------------------------------------------------------------

// Messages on which the peer is known to part from the behaviour we must have. Our
// behaviour stands: our decoder reads our bytes and writes exactly them back, and `Ours`
// checks what the services then get out of them. The peer's answer is pinned beside it,
// as the message it writes back, so that a peer version that changes says so.
struct MessageDifference {
    std::string Name;
    std::string TypeId;
    std::shared_ptr<const opc::UA> Sent;                             // the message as we write it
    std::string Why;                                                 // why our behaviour holds
    std::function<::testing::AssertionResult(const opc::UA&)> Ours;  // on what our decoder made of it
    std::shared_ptr<const opc::UA> PeerWritesBack;                   // what the peer writes back for it
};

// Keeps our half of a pair and drops the peer's. The messages in the known differences are never
// built by the peer, so the JSON side of their pairs is not used and may be null in part.
template <class R>
std::shared_ptr<const opc::UA> Record(P<R> p) {
    return std::make_shared<R>(std::move(p.Ours));
}

// The extension object at `get` of a decoded R, its body decoded by a fresh B: the result
// of that decode and how many body bytes it read.
template <class R, class B>
std::function<::testing::AssertionResult(const opc::UA&)> BodyDecode(
    std::function<const ua::ExtensionObject&(const R&)> get,
    std::function<::testing::AssertionResult(opc::Result, size_t)> want) {
    // Both functions are copied into the lambda, since the case that holds it outlives this call.
    // The outcome of the decode is handed on without being judged, because a refusal is the right
    // answer in some cases and a partial read in others.
    return [get, want](const opc::UA& decoded) -> ::testing::AssertionResult {
        const auto* r = dynamic_cast<const R*>(&decoded);
        if (!r) return ::testing::AssertionFailure() << "not a " << R::TypeName;
        // The getter hands out a reference into the decoded message, so no body is copied and the
        // reference stays valid while that message lives. A getter passed in must return a
        // reference too; one returning by value would leave this name dangling.
        const ua::ExtensionObject& eo = get(*r);
        if (!eo.Body) return ::testing::AssertionFailure() << "no body";
        B body;
        // A fresh record for each call keeps an earlier decode from lending its fields to this
        // one.
        return want(body.UnmarshalDefaultBinary(*eo.Body, 0), eo.Body->size());
    };
}

::testing::AssertionResult Refused(opc::Result r, std::string_view words) {
    // Asks for a refusal with the given words somewhere in its message. A refusal for another
    // reason fails too, so a case cannot pass because of an unrelated error.
    if (r) return ::testing::AssertionFailure() << "the body decoded, to offset " << *r;
    if (r.error().Message().find(words) == std::string::npos)
        return ::testing::AssertionFailure() << "refused with " << r.error().Message() << ", want " << words;
    return ::testing::AssertionSuccess();
}

// Sends messages whose extension bodies or index ranges are malformed but whose outer structure is
// whole. Our side must decode them, write them back byte for byte and leave the judgement to the
// code that reads the inner part. For the peer, the message it writes back is pinned, expressed as
// one of our own records, so the expected bytes need not be spelled out in hex.
TEST_F(MessagesPeer, KnownDifferences) {
    using A = tns::AnonymousIdentityToken;
    using U = tns::UserNameIdentityToken;
    // Puts arbitrary bytes under a real type id, which StructEO cannot do because it starts from a
    // valid record. The peer's half is null, since these messages go out only as bytes that we
    // encoded.
    auto raw = [](uint32_t id, const char* hex) {
        return P<ua::ExtensionObject>{
            ua::ExtensionObject{ua::ExpandedNodeId("i=" + std::to_string(id)), extension_object_encoding::ByteString,
                                opc::ByteString(FromHex(hex))},
            nullptr};
    };
    // The return type is written out because a lambda would otherwise return a copy, and
    // BodyDecode needs a reference into the message.
    auto token = [](const tns::ActivateSessionRequest& r) -> const ua::ExtensionObject& { return r.UserIdentityToken; };
    // Relies on the list being present and not empty, which holds because withFilter always sends
    // one item. A case with another kind of request needs a getter of its own.
    auto firstFilter = [](const tns::CreateMonitoredItemsRequest& r) -> const ua::ExtensionObject& {
        return r.ItemsToCreate->front().RequestedParameters.Filter;
    };
    // Builds the same request around any filter, so the message sent and the pinned answer differ
    // in that one body and nowhere else.
    auto withFilter = [](P<ua::ExtensionObject> filter) {
        using R = tns::CreateMonitoredItemsRequest;
        return Build<R>()
            .F("requestHeader", &R::RequestHeader, ReqHeader(70))
            .F("subscriptionId", &R::SubscriptionId, U32(7))
            .F("timestampsToReturn", &R::TimestampsToReturn, U32(2))
            .F("itemsToCreate", &R::ItemsToCreate,
               L<tns::MonitoredItemCreateRequest>({ItemToCreate(SId(2, "Temp"), 2, std::move(filter))}))
            .Done();
    };
    // Two elements alike but for the range. The header and the nodes are fixed, so the pinned
    // answer, made with other ranges, isolates what the peer does to the text.
    auto readRanges = [](const char* first, const char* second) {
        using R = tns::ReadRequest;
        return Build<R>()
            .F("requestHeader", &R::RequestHeader, ReqHeader(71))
            .F("maxAge", &R::MaxAge, Dbl(0))
            .F("timestampsToReturn", &R::TimestampsToReturn, U32(0))
            .F("nodesToRead", &R::NodesToRead,
               L<tns::ReadValueId>({ReadId(SId(2, "Array"), 13, S(first), QN(0, nullptr)),
                                    ReadId(SId(2, "Array"), 13, S(second), QN(0, nullptr))}))
            .Done();
    };

    // The inner bytes are chosen to end at a known point. 010203 is too short even for the 4-byte
    // length that opens a token. 0100000041ffff is length 1, the letter A and two bytes more. The
    // long filter body has 16 bytes, ending in 000000000000e03f for 0.5, and then four extra. The
    // short one stops after trigger and deadband type, 8 bytes in, before the double.
    const std::vector<MessageDifference> cases = {
        {"a user name token body that is no token", "i=467", Record(Activate(72, raw(324, "010203"))),
         "the request keeps the token body as sent, and the session service, which decodes it, sees that it is "
         "no token; the peer goes on with an empty user name in its place",
         BodyDecode<tns::ActivateSessionRequest, U>(token,
                                                    [](opc::Result r, size_t) { return Refused(r, "short buffer"); }),
         Record(Activate(72, StructEO(324, Build<U>()
                                               .F("policyId", &U::PolicyId, S(""))
                                               .F("userName", &U::UserName, S(""))
                                               .F("password", &U::Password, NullB())
                                               .F("encryptionAlgorithm", &U::EncryptionAlgorithm, S(""))
                                               .Done())))},
        {"an anonymous token body with bytes after the token", "i=467",
         Record(Activate(73, raw(321, "0100000041ffff"))),
         "the body is kept whole, as sent: what the token's decoder leaves unread stays in the message",
         BodyDecode<tns::ActivateSessionRequest, A>(token,
                                                    [](opc::Result r, size_t) -> ::testing::AssertionResult {
                                                        // Five is the 4-byte length plus one letter. The two
                                                        // bytes after them are no error for the token's
                                                        // decoder, which reports only how far it read.
                                                        if (!r || *r != 5)
                                                            return ::testing::AssertionFailure() << "want 5 bytes read";
                                                        return ::testing::AssertionSuccess();
                                                    }),
         Record(Activate(73, StructEO(321, Build<A>().F("policyId", &A::PolicyId, S("A")).Done())))},
        {"a data-change filter body longer than 16 bytes", "i=751",
         Record(withFilter(raw(724, "0100000001000000000000000000e03faabbccdd"))),
         "the filter is read from its first 16 bytes and the rest is left alone; the body itself travels unchanged",
         BodyDecode<tns::CreateMonitoredItemsRequest,
                    tns::DataChangeFilter>(firstFilter,
                                           [](opc::Result r, size_t size) -> ::testing::AssertionResult {
                                               // Checks the body size as well as the offset: 16
                                               // bytes read proves that the filter was decoded, and
                                               // 20 proves that the extra four were still in the
                                               // message.
                                               if (!r || *r != 16 || size != 20)
                                                   return ::testing::AssertionFailure() << "want 16 of 20 bytes read";
                                               return ::testing::AssertionSuccess();
                                           }),
         Record(withFilter(StructEO(724, Filter(1, 1, 0.5))))},
        {"a data-change filter body shorter than 16 bytes", "i=751", Record(withFilter(raw(724, "0100000001000000"))),
         "a filter body that is too short is refused when the service reads it; the peer makes up a filter "
         "with a zero deadband",
         BodyDecode<tns::CreateMonitoredItemsRequest, tns::DataChangeFilter>(
             firstFilter, [](opc::Result r, size_t) { return Refused(r, "short buffer"); }),
         Record(withFilter(StructEO(724, Filter(1, 1, 0))))},
        {"index ranges that do not parse", "i=631", Record(readRanges("", ":3")),
         "an index range is a string on the wire and is kept as sent, an empty one distinct from an absent "
         "one; the services parse it, where the peer writes its own reading of the text",
         [](const opc::UA& decoded) -> ::testing::AssertionResult {
             // The reference form of the cast throws on another type instead of giving null, so a
             // wrong record ends the test with an exception.
             const auto& r = dynamic_cast<const tns::ReadRequest&>(decoded);
             // An empty string is compared here, not an absent one: a decoder that turned length 0
             // into null would fail this.
             if ((*r.NodesToRead)[0].IndexRange != opc::String("") ||
                 (*r.NodesToRead)[1].IndexRange != opc::String(":3"))
                 return ::testing::AssertionFailure() << "the ranges are not kept as sent";
             return ::testing::AssertionSuccess();
         },
         Record(readRanges("NaN", "NaN:3"))},
    };

    std::vector<json> requests;
    std::vector<opc::Bytes> sent;
    for (const auto& c : cases) {
        auto b = Encode(*c.Sent);
        // Stops at once if a message cannot be written, so sent and requests always have one entry
        // per case and no filler is needed to keep the indices in step.
        ASSERT_TRUE(b) << c.Name << ": " << b.error().Message();
        sent.push_back(*b);
        requests.push_back(PeerClient::DecodeByIdRequest(c.TypeId, *b));
    }
    // Only decode requests are sent, one per case, so reply i belongs to case i, unlike the pairs
    // of replies in ExpectAgreement.
    auto replies = Peer().Batch(requests);
    ASSERT_TRUE(replies) << replies.error().Message();
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE("difference \"" + c.Name + "\"");
        auto v = tns::New(ua::NodeId(c.TypeId));
        ASSERT_TRUE(v);
        // Our own bytes are decoded here, not the peer's: what is under test is that we keep a
        // message as it was sent.
        auto r = (*v)->UnmarshalDefaultBinary(sent[i], 0);
        ASSERT_TRUE(r) << "we cannot read our own message: " << r.error().Message();
        EXPECT_EQ(*r, sent[i].size());
        auto again = Encode(**v);
        ASSERT_TRUE(again);
        // Together with the check after it, this shows both halves of our behaviour: the message
        // is carried unchanged, and the reader of the inner part still sees what is wrong with it.
        EXPECT_TRUE(SameBytes(*again, sent[i])) << "our behaviour: " << c.Why;
        EXPECT_TRUE(c.Ours(**v)) << "our behaviour: " << c.Why;

        auto d = PeerClient::FactoryDecodedFrom((*replies)[i]);
        ASSERT_TRUE(d) << "the peer now refuses the message: " << d.error().Message();
        // The peer also gets to the end of the message, because the body's length is stated on the
        // wire; its different reading stays inside that body or text.
        EXPECT_EQ(d->Consumed, sent[i].size());
        // The pinned answer goes through our encoder, so it is only as right as that encoder,
        // which the agreement tests above compare with the peer.
        auto pinned = Encode(*c.PeerWritesBack);
        ASSERT_TRUE(pinned);
        // Keeps the table honest. If the pinned message had the same bytes as the one sent, the
        // case would describe no difference at all and the comparison below would prove only
        // agreement.
        EXPECT_FALSE(*pinned == sent[i]) << "the pinned answer is no difference";
        // A failure here means that the peer behaves differently from before, not that our codec
        // is wrong; the entry in the table then has to be looked at again.
        EXPECT_TRUE(SameBytes(d->Reencoded, *pinned)) << "the peer's answer has changed";
    }
}

}  // namespace
}  // namespace velmora::peer
