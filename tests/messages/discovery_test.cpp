/*
 * Checks the discovery and secure-channel records against bytes, sizes, error texts and debug
 * texts that are written out by hand instead of being taken from the encoder. The Filled functions
 * supply records with known values, and each test encodes, cuts or prints them and compares the
 * result. Behaviour common to the records goes through CheckRoundTrip and ListOf, while the other
 * tests pin what is particular to one layout. The larger tests build a table of cases and run it
 * in a closing loop, so a new record or list needs its own row there. Expected texts and some
 * numbers repeat the sample values, so changing a sample means changing them too.
 */
#include "messages/tns/discovery.h"

#include <gtest/gtest.h>

#include "session_samples.h"

namespace velmora::tns {
namespace {

using namespace checks;
using namespace samples;
using message_security_mode::MessageSecurityMode;
using security_token_request_type::SecurityTokenRequestType;

TEST(DiscoveryRecords, FilledSamplesRoundTrip) {
    // An ASSERT inside CheckRoundTrip leaves only that call, so the samples after a failing one
    // are still checked.
    for (const auto& s : DiscoverySamples()) CheckRoundTrip(s);
}

// Each record is its fields' encodings in the standard's order, written out here
// independently of the records' own field lists.
TEST(DiscoveryRecords, FieldsInStandardOrder) {
    // Each record is kept in a local because its row reads it twice, once whole through Encode and
    // once field by field through Concat.
    auto cst = FilledChannelSecurityToken();
    auto utp = FilledUserTokenPolicy();
    auto ad = FilledApplicationDescription();
    auto ed = FilledEndpointDescription();
    auto geq = FilledGetEndpointsRequest();
    auto ges = FilledGetEndpointsResponse();
    auto fsq = FilledFindServersRequest();
    auto fss = FilledFindServersResponse();
    auto osq = FilledOpenSecureChannelRequest();
    auto oss = FilledOpenSecureChannelResponse();
    auto csq = FilledCloseSecureChannelRequest();
    auto css = FilledCloseSecureChannelResponse();
    // Concat hands a nested record or list to that type's own codec, so a row proves only the
    // order of its own top-level fields. A swap inside ed.Server, for instance, would change both
    // sides of the EndpointDescription row alike and shows up only in the ApplicationDescription
    // row.
    struct Case {
        const char* name;
        std::vector<uint8_t> got, want;
    } cases[] = {
        {"ChannelSecurityToken", Encode(cst),
         Concat(cst.ChannelId, cst.TokenId, cst.CreatedAt, cst.RevisedLifetime)},
        {"UserTokenPolicy", Encode(utp),
         Concat(utp.PolicyId, utp.TokenType, utp.IssuedTokenType, utp.IssuerEndpointUrl, utp.SecurityPolicyUri)},
        {"ApplicationDescription", Encode(ad),
         Concat(ad.ApplicationUri, ad.ProductUri, ad.ApplicationName, ad.ApplicationType, ad.GatewayServerUri,
                ad.DiscoveryProfileUri, ad.DiscoveryUrls)},
        {"EndpointDescription", Encode(ed),
         Concat(ed.EndpointUrl, ed.Server, ed.ServerCertificate, ed.SecurityMode, ed.SecurityPolicyUri,
                ed.UserIdentityTokens, ed.TransportProfileUri, ed.SecurityLevel)},
        {"GetEndpointsRequest", Encode(geq),
         Concat(geq.RequestHeader, geq.EndpointUrl, geq.LocaleIds, geq.ProfileUris)},
        {"GetEndpointsResponse", Encode(ges), Concat(ges.ResponseHeader, ges.Endpoints)},
        {"FindServersRequest", Encode(fsq),
         Concat(fsq.RequestHeader, fsq.EndpointUrl, fsq.LocaleIds, fsq.ServerUris)},
        {"FindServersResponse", Encode(fss), Concat(fss.ResponseHeader, fss.Servers)},
        {"OpenSecureChannelRequest", Encode(osq),
         Concat(osq.RequestHeader, osq.ClientProtocolVersion, osq.RequestType, osq.SecurityMode, osq.ClientNonce,
                osq.RequestedLifetime)},
        {"OpenSecureChannelResponse", Encode(oss),
         Concat(oss.ResponseHeader, oss.ServerProtocolVersion, oss.SecurityToken, oss.ServerNonce)},
        {"CloseSecureChannelRequest", Encode(csq), Concat(csq.RequestHeader)},
        {"CloseSecureChannelResponse", Encode(css), Concat(css.ResponseHeader)},
    };
    // EXPECT lets the loop go on, so one run reports every record whose order is wrong.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(DiscoveryRecords, AbsentAndEmptyListsDiffer) {
    // The getters return auto& because ListOf resets and emplaces the list through them; returning
    // by value would change a copy and leave the record as it was. ListOf calls the fill function
    // anew for each variant, so the absent and the empty record differ in this one list alone.
    ListCase cases[] = {
        ListOf(
            "EndpointDescription.UserIdentityTokens", FilledEndpointDescription,
            [](EndpointDescription & r) -> auto& { return r.UserIdentityTokens; }),
        ListOf(
            "ApplicationDescription.DiscoveryUrls", FilledApplicationDescription,
            [](ApplicationDescription & r) -> auto& { return r.DiscoveryUrls; }),
        ListOf(
            "GetEndpointsRequest.LocaleIds", FilledGetEndpointsRequest,
            [](GetEndpointsRequest & r) -> auto& { return r.LocaleIds; }),
        ListOf(
            "GetEndpointsRequest.ProfileUris", FilledGetEndpointsRequest,
            [](GetEndpointsRequest & r) -> auto& { return r.ProfileUris; }),
        ListOf(
            "FindServersRequest.LocaleIds", FilledFindServersRequest,
            [](FindServersRequest & r) -> auto& { return r.LocaleIds; }),
        ListOf(
            "FindServersRequest.ServerUris", FilledFindServersRequest,
            [](FindServersRequest & r) -> auto& { return r.ServerUris; }),
        ListOf(
            "GetEndpointsResponse.Endpoints", FilledGetEndpointsResponse,
            [](GetEndpointsResponse & r) -> auto& { return r.Endpoints; }),
        ListOf(
            "FindServersResponse.Servers", FilledFindServersResponse,
            [](FindServersResponse & r) -> auto& { return r.Servers; }),
    };
    for (const auto& c : cases) c.Check(c.Name);
}

// The width is fixed at 4 + 4 + 8 + 4 = 20 bytes: two ids, a time in ticks and a lifetime. No
// value can change it.
TEST(ChannelSecurityToken, AlwaysTwentyBytesInFieldOrder) {
    ChannelSecurityToken t;
    // All four bytes differ, so a wrong byte order or a shifted field cannot go unnoticed.
    t.ChannelId = 0x01020304;
    t.TokenId = 5;
    t.CreatedAt = opc::DateTime::Date(1601, 1, 1, 0, 0, 1);  // 10,000,000 ticks
    t.RevisedLifetime = 0xAABBCCDD;
    // Integers are little-endian: 0x01020304 gives 04 03 02 01, and the id 5 gives 05 00 00 00.
    // The time is 10,000,000 = 0x989680, so bytes 8 to 15 are 80 96 98 and five zeros. The
    // lifetime fills bytes 16 to 19.
    EXPECT_EQ(Encode(t), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x05, 0, 0,    0,    0x80, 0x96,
                                               0x98, 0,    0,    0,    0,    0, 0xDD, 0xCC, 0xBB, 0xAA}));

    // Only far copies t; zero keeps the default of every field.
    ChannelSecurityToken zero, far = t;
    // A time close to the end of the calendar must still take eight bytes; only its size is
    // checked here, not its value.
    far.CreatedAt = opc::DateTime::Date(9999, 12, 31, 23, 59, 59);
    for (const auto* v : {&zero, &t, &far}) EXPECT_EQ(v->SizeDefaultBinary(), 20u) << v->String();
    EXPECT_EQ(Encode(zero), std::vector<uint8_t>(20, 0)) << "the default time encodes as tick 0";
}

TEST(ChannelSecurityToken, CutInsideCreatedAtKeepsTheIdsDecodedBeforeIt) {
    auto bytes = Encode(FilledChannelSecurityToken());
    // Twelve bytes hold both ids (4 + 4) and the first four of the eight bytes of CreatedAt, so
    // decoding fails inside the time.
    bytes.resize(12);
    ChannelSecurityToken d;
    auto r = d.UnmarshalDefaultBinary(bytes, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "channel security token: date time unmarshal default binary: short buffer");
    EXPECT_EQ(d.ChannelId, 11u);
    EXPECT_EQ(d.TokenId, 12u);
    // The sample's lifetime is 600000, so 0 shows that the decoder stopped at the failed field. A
    // failed decode therefore leaves a partly filled record, and a caller must look at the result
    // before using it.
    EXPECT_EQ(d.RevisedLifetime, 0u);
}

TEST(DiscoveryRecords, SizesFollowTheFieldWidths) {
    auto policy = FilledUserTokenPolicy();
    auto app = FilledApplicationDescription();
    auto ep = FilledEndpointDescription();
    auto osq = FilledOpenSecureChannelRequest();
    auto osr = FilledOpenSecureChannelResponse();
    // The close records carry nothing but a header, so their size must equal the header's, with no
    // byte added.
    CloseSecureChannelRequest csq;
    csq.RequestHeader = FilledRequestHeader();
    CloseSecureChannelResponse csr;
    csr.ResponseHeader = FilledResponseHeader();

    // Each URL costs a 4-byte length plus its text. The list's own 4-byte count is not added here
    // because it is part of the constant 24 below.
    size_t urls = 0;
    for (const auto& u : *app.DiscoveryUrls) urls += 4 + Len(u);
    // A policy's size already includes its own length prefixes; the list's count is part of the
    // constant 25 below.
    size_t policies = 0;
    for (const auto& p : *ep.UserIdentityTokens) policies += p.SizeDefaultBinary();

    // The constants add up the fixed-width parts. UserTokenPolicy: four string lengths and the
    // token type, 16 + 4 = 20. ApplicationDescription: four string lengths, the type and the list
    // count, 16 + 4 + 4 = 24. EndpointDescription: four lengths, the mode, the list count and a
    // one-byte level, 16 + 4 + 4 + 1 = 25.
    struct Case {
        const char* name;
        // For the open request, 20 is version, request type, mode, nonce length and lifetime at 4
        // bytes each. For the response, 28 is the version (4), the security token (20) and the
        // nonce length (4). Len counts an absent nonce as 0, as its length prefix is still
        // written.
        size_t got, want;
    } cases[] = {
        {"UserTokenPolicy", policy.SizeDefaultBinary(),
         20 + Len(policy.PolicyId) + Len(policy.IssuedTokenType) + Len(policy.IssuerEndpointUrl) +
             Len(policy.SecurityPolicyUri)},
        {"ApplicationDescription", app.SizeDefaultBinary(),
         24 + app.ApplicationName.SizeDefaultBinary() + Len(app.ApplicationUri) + Len(app.ProductUri) +
             Len(app.GatewayServerUri) + Len(app.DiscoveryProfileUri) + urls},
        {"EndpointDescription", ep.SizeDefaultBinary(),
         25 + ep.Server.SizeDefaultBinary() + policies + Len(ep.EndpointUrl) + Len(ep.ServerCertificate) +
             Len(ep.SecurityPolicyUri) + Len(ep.TransportProfileUri)},
        {"OpenSecureChannelRequest", osq.SizeDefaultBinary(),
         osq.RequestHeader.SizeDefaultBinary() + 20 + Len(osq.ClientNonce)},
        {"OpenSecureChannelResponse", osr.SizeDefaultBinary(),
         osr.ResponseHeader.SizeDefaultBinary() + 28 + Len(osr.ServerNonce)},
        {"CloseSecureChannelRequest", csq.SizeDefaultBinary(), csq.RequestHeader.SizeDefaultBinary()},
        {"CloseSecureChannelResponse", csr.SizeDefaultBinary(), csr.ResponseHeader.SizeDefaultBinary()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(EndpointDescription, SecurityLevelIsOneByte) {
    auto ep = FilledEndpointDescription();
    ep.SecurityLevel = 255;
    auto bytes = Encode(ep);
    // The level is the last field, so it must be the final byte of the encoding.
    EXPECT_EQ(bytes.back(), 0xFF);
    ep.SecurityLevel = 0;
    // Level 0 is still written; a field left out when zero would make this encoding shorter.
    EXPECT_EQ(Encode(ep).size(), bytes.size());
    EndpointDescription d;
    ASSERT_TRUE(d.UnmarshalDefaultBinary(bytes, 0));
    // 255 must come back as 255, which a signed byte could not hold.
    EXPECT_EQ(d.SecurityLevel, 255);
}

TEST(DiscoveryRecords, ErrorsNameEveryEnclosingType) {
    // A cut inside the security token of an open-secure-channel response.
    auto osr = FilledOpenSecureChannelResponse();
    auto bytes = Encode(osr);
    // Past the header come the protocol version (4) and the two ids (8); the last 4 reach halfway
    // into the eight-byte CreatedAt.
    size_t intoCreatedAt = osr.ResponseHeader.SizeDefaultBinary() + 4 + 8 + 4;

    // A cut inside the security mode of the first endpoint of a get-endpoints response.
    auto ger = FilledGetEndpointsResponse();
    // This refers into ger, so ger and its list must stay unchanged while the offset is worked
    // out.
    const auto& ep = (*ger.Endpoints)[0];
    auto gerBytes = Encode(ger);
    // The two 4s after the header are the list count and the length of the endpoint URL. The later
    // 4 is the certificate's length, and the final 2 stops halfway through the four-byte security
    // mode.
    size_t intoMode = ger.ResponseHeader.SizeDefaultBinary() + 4 + 4 + Len(ep.EndpointUrl) +
                      ep.Server.SizeDefaultBinary() + 4 + Len(ep.ServerCertificate) + 2;

    // A list count far beyond the bytes left.
    auto fsr = FilledFindServersResponse();
    auto fsrBytes = Encode(fsr);
    // Servers is the first field after the header, so its count starts right there.
    size_t countAt = fsr.ResponseHeader.SizeDefaultBinary();
    // The four bytes E8 03 00 00 are 0x3E8, a count of 1000.
    fsrBytes[countAt] = 0xE8;
    fsrBytes[countAt + 1] = 0x03;
    fsrBytes[countAt + 2] = 0;
    fsrBytes[countAt + 3] = 0;
    // Twenty bytes stay behind the count, less than even one application description needs (24
    // with everything empty), so 1000 of them cannot fit.
    fsrBytes.resize(countAt + 4 + 20);

    struct Case {
        const char* name;
        // Decoding and encoding cases share one row shape through this function. The lambdas
        // capture the buffers and offsets by reference, so these must outlive the loop that runs
        // them.
        std::function<opc::Result()> run;
        std::string text;
    } cases[] = {
        {"decode open secure channel response",
         [&] {
             OpenSecureChannelResponse d;
             return d.UnmarshalDefaultBinary(opc::ReadBuf(bytes.data(), intoCreatedAt), 0);
         },
         "open secure channel response: channel security token: date time unmarshal default binary: short buffer"},
        {"encode open secure channel response",
         [&] {
             // The buffer ends at the same offset as the decoding case, so the encoder fails in
             // the same field and the text differs only in saying marshal.
             std::vector<uint8_t> small(intoCreatedAt);
             return osr.MarshalDefaultBinary(small, 0);
         },
         "open secure channel response: channel security token: date time marshal default binary: short buffer"},
        {"decode get endpoints response",
         [&] {
             GetEndpointsResponse d;
             return d.UnmarshalDefaultBinary(opc::ReadBuf(gerBytes.data(), intoMode), 0);
         },
         "get endpoints response: endpoint description: message security mode: uint32 unmarshal default binary: short "
         "buffer"},
        {"find servers response count 1000",
         [&] {
             FindServersResponse d;
             auto r = d.UnmarshalDefaultBinary(fsrBytes, 0);
             // The check sits inside the lambda because the record is gone once it returns. The
             // expected text names no element type, so the count is refused before any server is
             // decoded.
             EXPECT_FALSE(d.Servers.has_value()) << "no list is made for a count that cannot fit";
             return r;
         },
         "find servers response: short buffer"},
    };
    for (const auto& c : cases) {
        auto r = c.run();
        // ASSERT ends the test here, since a result that succeeded has no error to read below.
        ASSERT_FALSE(r) << c.name;
        // The text runs from the outermost record to the innermost type, and the next check finds
        // the short-buffer error through all those layers.
        EXPECT_EQ(r.error().Message(), c.text) << c.name;
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << c.name;
    }
}

TEST(DiscoveryRecords, DebugTexts) {
    // Shared by the application, endpoint and find-servers cases, which nest this text unchanged.
    // The application type prints as the number 2, while a policy prints its token type by name.
    const std::string apps =
        "AD{urn:velmora:test urn:velmora:product en:Velmora Test 2 urn:gateway "
        "http://opcfoundation.org/UA-Profile/Discovery [opc.tcp://host:4840 opc.tcp://host:4841/]}";
    // The policy URI is cut to what follows its last slash; the issuer's URL is printed whole.
    const std::string utp =
        "UTP{username_basic256 UserName urn:token:type opc.tcp://issuer:4840 SecurityPolicy#Basic256Sha256}";
    // Empty fields still keep their separating space, which is why spaces run together here. An
    // empty policy or transport profile URI prints as a dot instead.
    const std::string edZero = "ED{ AD{  : 0   []} 0 Invalid . [] . 0}";

    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::string want;
    } cases[] = {
        {"token", [] { return FilledChannelSecurityToken().String(); }, "CST{11 12 2024-05-17T08:30:15Z 600000}"},
        {"token in its own zone",
         [] {
             auto t = FilledChannelSecurityToken();
             // In takes the zone's offset in seconds. The instant stays the same, but the text
             // shows the local time: 08:30:15Z becomes 10:30:15+02:00.
             t.CreatedAt = t.CreatedAt.In(2 * 3600);
             return t.String();
         },
         "CST{11 12 2024-05-17T10:30:15+02:00 600000}"},
        {"policy", [] { return FilledUserTokenPolicy().String(); }, utp},
        {"zero policy: empty URI prints a dot", [] { return UserTokenPolicy().String(); }, "UTP{ Anonymous   .}"},
        {"policy URI ending in a slash",
         [] {
             UserTokenPolicy p;
             p.TokenType = user_token_type::UserTokenType::IssuedToken;
             // A slash at the end is dropped before the cut, which leaves Strict and not an empty
             // name.
             p.SecurityPolicyUri = "http://example.com/policies/Strict/";
             return p.String();
         },
         "UTP{ IssuedToken   Strict}"},
        {"application", [] { return FilledApplicationDescription().String(); }, apps},
        {"application type 3 prints as a number",
         [] {
             ApplicationDescription a;
             a.ApplicationType = application_type::ApplicationType::DiscoveryServer;
             return a.String();
         },
         "AD{  : 3   []}"},
        {"endpoint", [] { return FilledEndpointDescription().String(); },
         "ED{opc.tcp://host:4840/ua " + apps +
             " 18 SignAndEncrypt SecurityPolicy#Basic256Sha256 [UTP{anonymous Anonymous urn:token:type "
             "opc.tcp://issuer:4840 SecurityPolicy#Basic256Sha256} " +
             utp + "] uatcp-uasc-uabinary 200}"},
        {"zero endpoint: mode 0 is Invalid, no certificate is 0", [] { return EndpointDescription().String(); },
         edZero},
        {"endpoint with mode 1",
         [] {
             EndpointDescription e;
             // An endpoint prints the mode by name; the open requests below print the same mode as
             // the number 1.
             e.SecurityMode = MessageSecurityMode::None;
             return e.String();
         },
         "ED{ AD{  : 0   []} 0 None . [] . 0}"},
        {"get endpoints request shortens locales and profiles",
         [] {
             GetEndpointsRequest r;
             r.RequestHeader = Req();
             r.EndpointUrl = "opc.tcp://host:4840";
             // Locales are shortened like URIs: a/b/c becomes c, the empty one a dot, and x/
             // becomes x.
             r.LocaleIds = std::vector<opc::String>{"a/b/c", "", "x/"};
             r.ProfileUris = std::vector<opc::String>{std::string(UaTcp),
                                                      "http://opcfoundation.org/UA-Profile/Transport/https-uabinary/"};
             return r.String();
         },
         "GetEndReq " + ReqText + " opc.tcp://host:4840 [c . x] [uatcp-uasc-uabinary https-uabinary]"},
        {"get endpoints request without lists",
         [] {
             GetEndpointsRequest r;
             r.RequestHeader = Req();
             // LocaleIds is empty and ProfileUris stays absent, yet both print as []; the text
             // does not tell the two states apart.
             r.LocaleIds.emplace();
             return r.String();
         },
         "GetEndReq " + ReqText + "  [] []"},
        {"find servers request prints URIs whole",
         [] {
             FindServersRequest r;
             r.RequestHeader = Req();
             r.EndpointUrl = "opc.tcp://host:4840";
             // The same locales as in the get-endpoints case, but printed whole, so the empty one
             // leaves only two spaces between its neighbours.
             r.LocaleIds = std::vector<opc::String>{"a/b/c", "", "x/"};
             r.ServerUris = std::vector<opc::String>{"urn:a/b", "urn:c"};
             return r.String();
         },
         "FinSerReq " + ReqText + " opc.tcp://host:4840 [a/b/c  x/] [urn:a/b urn:c]"},
        {"get endpoints response",
         [] {
             GetEndpointsResponse r;
             r.ResponseHeader = Res();
             r.Endpoints = std::vector<EndpointDescription>(2);
             return r.String();
         },
         "GetEndRes " + ResText + " [" + edZero + " " + edZero + "]"},
        {"find servers response",
         [] {
             FindServersResponse r;
             r.ResponseHeader = Res();
             r.Servers = std::vector<ApplicationDescription>{FilledApplicationDescription()};
             return r.String();
         },
         "FinSerRes " + ResText + " [" + apps + "]"},
        {"find servers response without servers",
         [] {
             FindServersResponse r;
             r.ResponseHeader = Res();
             return r.String();
         },
         "FinSerRes " + ResText + " []"},
        {"open request: renew, mode as number, nonce as length",
         [] {
             OpenSecureChannelRequest r;
             r.RequestHeader = Req();
             r.RequestType = SecurityTokenRequestType::Renew;
             r.SecurityMode = MessageSecurityMode::None;
             // Only the nonce's length of 32 may appear in the text, not its bytes.
             r.ClientNonce = opc::Bytes(32, 0x5A);
             r.RequestedLifetime = 600000;
             return r.String();
         },
         "OpeSecChaReq " + ReqText + " 0 Renew 1 32 600000"},
        {"open request: unnamed type, absent nonce",
         [] {
             OpenSecureChannelRequest r;
             r.RequestHeader = Req();
             r.ClientProtocolVersion = 4;
             // 7 matches no named request type, so it prints as a number. The nonce is left absent
             // and prints as length 0.
             r.RequestType = static_cast<SecurityTokenRequestType>(7);
             r.SecurityMode = MessageSecurityMode::SignAndEncrypt;
             return r.String();
         },
         "OpeSecChaReq " + ReqText + " 4 7 3 0 0"},
        {"open request: issue",
         [] {
             OpenSecureChannelRequest r;
             // The defaults alone give a request type of Issue and a mode of 0.
             r.RequestHeader = Req();
             return r.String();
         },
         "OpeSecChaReq " + ReqText + " 0 Issue 0 0 0"},
        {"open response",
         [] {
             OpenSecureChannelResponse r;
             r.ResponseHeader = Res();
             r.ServerProtocolVersion = 1;
             r.SecurityToken = FilledChannelSecurityToken();
             r.ServerNonce = opc::Bytes(32, 0xA5);
             return r.String();
         },
         "OpeSecChaRes " + ResText + " 1 CST{11 12 2024-05-17T08:30:15Z 600000} 32"},
        {"close request",
         [] {
             CloseSecureChannelRequest r;
             // The close texts abbreviate channel as Chn where the open ones use Cha; anything
             // that searches the log has to match both spellings.
             r.RequestHeader = Req();
             return r.String();
         },
         "CloSecChnReq " + ReqText},
        {"close response",
         [] {
             CloseSecureChannelResponse r;
             r.ResponseHeader = Res();
             return r.String();
         },
         "CloSecChnRes " + ResText},
    };
    // Each record is built and printed only here, one case at a time, and a mismatch does not stop
    // the cases after it.
    for (const auto& c : cases) EXPECT_EQ(c.text(), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::tns
