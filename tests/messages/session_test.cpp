/*
 * Tests the session messages at the level of bytes, sizes, debug texts and errors, starting from
 * the filled samples. Encodings and sizes are compared with values put together from the
 * individual fields, so the layout is stated a second time here. Other tests pin the forms of node
 * identifiers, the untouched transport of an identity token and the chain of type names in an
 * error. WithToken() and SumOf() are helpers for the text and size tables.
 */
#include "messages/tns/session.h"

#include <gtest/gtest.h>

#include "session_samples.h"

namespace velmora::tns {
namespace {

using namespace checks;
using namespace samples;

// Adds up the sizes of a list's elements and gives 0 for an absent list. The list's own 4-byte
// length is not included; the callers count it among their fixed bytes.
template <class T, class Fn>
size_t SumOf(const opc::List<T>& list, Fn size) {
    size_t n = 0;
    if (list)
        for (const auto& e : *list) n += size(e);
    return n;
}

TEST(SessionRecords, FilledSamplesRoundTrip) {
    for (const auto& s : SessionSamples()) CheckRoundTrip(s);
}

// Each record is its fields' encodings in the standard's order, written out here
// independently of the records' own field lists.
TEST(SessionRecords, FieldsInStandardOrder) {
    auto sd = FilledSignatureData();
    auto ssc = FilledSignedSoftwareCertificate();
    auto csq = FilledCreateSessionRequest();
    auto css = FilledCreateSessionResponse();
    auto asq = FilledActivateSessionRequest();
    auto ass = FilledActivateSessionResponse();
    auto clq = FilledCloseSessionRequest();
    auto cls = FilledCloseSessionResponse();
    // The first vector comes from the record's encoder and the second from joining the encodings
    // of single fields. If two entries in a record's field list were swapped, only the first would
    // change. The nonce and the certificate differ by two bytes, so even those neighbours of the
    // same type cannot be exchanged unseen.
    struct Case {
        const char* name;
        std::vector<uint8_t> got, want;
    } cases[] = {
        {"SignatureData", Encode(sd), Concat(sd.Algorithm, sd.Signature)},
        {"SignedSoftwareCertificate", Encode(ssc), Concat(ssc.CertificateData, ssc.Signature)},
        {"CreateSessionRequest", Encode(csq),
         Concat(csq.RequestHeader, csq.ClientDescription, csq.ServerUri, csq.EndpointUrl, csq.SessionName,
                csq.ClientNonce, csq.ClientCertificate, csq.RequestedSessionTimeout, csq.MaxResponseMessageSize)},
        {"CreateSessionResponse", Encode(css),
         Concat(css.ResponseHeader, css.SessionId, css.AuthenticationToken, css.RevisedSessionTimeout, css.ServerNonce,
                css.ServerCertificate, css.ServerEndpoints, css.ServerSoftwareCertificates, css.ServerSignature,
                css.MaxRequestMessageSize)},
        {"ActivateSessionRequest", Encode(asq),
         Concat(asq.RequestHeader, asq.ClientSignature, asq.ClientSoftwareCertificates, asq.LocaleIds,
                asq.UserIdentityToken, asq.UserTokenSignature)},
        {"ActivateSessionResponse", Encode(ass),
         Concat(ass.ResponseHeader, ass.ServerNonce, ass.Results, ass.DiagnosticInfos)},
        {"CloseSessionRequest", Encode(clq), Concat(clq.RequestHeader, clq.DeleteSubscriptions)},
        {"CloseSessionResponse", Encode(cls), Concat(cls.ResponseHeader)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SessionRecords, AbsentAndEmptyListsDiffer) {
    // The accessors return auto& so that they give access to the list inside the record; a plain
    // auto would hand back a detached copy. An absent list is written as length -1 and an empty
    // one as 0, and the two must stay distinct.
    ListCase cases[] = {
        ListOf(
            "CreateSessionResponse.ServerEndpoints", FilledCreateSessionResponse,
            [](CreateSessionResponse & r) -> auto& { return r.ServerEndpoints; }),
        ListOf(
            "CreateSessionResponse.ServerSoftwareCertificates", FilledCreateSessionResponse,
            [](CreateSessionResponse & r) -> auto& { return r.ServerSoftwareCertificates; }),
        ListOf(
            "ActivateSessionRequest.ClientSoftwareCertificates", FilledActivateSessionRequest,
            [](ActivateSessionRequest & r) -> auto& { return r.ClientSoftwareCertificates; }),
        ListOf(
            "ActivateSessionRequest.LocaleIds", FilledActivateSessionRequest,
            [](ActivateSessionRequest & r) -> auto& { return r.LocaleIds; }),
        ListOf(
            "ActivateSessionResponse.Results", FilledActivateSessionResponse,
            [](ActivateSessionResponse & r) -> auto& { return r.Results; }),
        ListOf(
            "ActivateSessionResponse.DiagnosticInfos", FilledActivateSessionResponse,
            [](ActivateSessionResponse & r) -> auto& { return r.DiagnosticInfos; }),
    };
    for (const auto& c : cases) c.Check(c.Name);
}

TEST(SessionRecords, SizesFollowTheFieldWidths) {
    auto sd = FilledSignatureData();
    auto ssc = FilledSignedSoftwareCertificate();
    auto csq = FilledCreateSessionRequest();
    auto csr = FilledCreateSessionResponse();
    auto asq = FilledActivateSessionRequest();
    auto asr = FilledActivateSessionResponse();
    auto clq = FilledCloseSessionRequest();
    auto clr = FilledCloseSessionResponse();
    // Works for the list elements that are records. Strings have no such method, so the locale ids
    // use their own function: "en" and "de-DE" count (4 + 2) + (4 + 5) = 15.
    auto size = [](const auto& e) { return e.SizeDefaultBinary(); };

    // The literal numbers are the fixed widths. A signature has two 4-byte lengths, so 8. The
    // create request has five lengths, an 8-byte timeout and a 4-byte limit: 20 + 8 + 4 = 32. The
    // create response has 8 for the timeout, 8 for nonce and certificate, 8 for two list counts, 8
    // for the signature and 4 for the limit: 36. The activate request has two signatures and two
    // list counts: 16 + 8 = 24. The activate response has three lengths: 12.
    struct Case {
        const char* name;
        size_t got, want;
    } cases[] = {
        {"SignatureData", sd.SizeDefaultBinary(), 8 + Len(sd.Algorithm) + Len(sd.Signature)},
        {"empty SignatureData", SignatureData().SizeDefaultBinary(), 8},
        {"SignedSoftwareCertificate", ssc.SizeDefaultBinary(), 8 + Len(ssc.CertificateData) + Len(ssc.Signature)},
        {"empty SignedSoftwareCertificate", SignedSoftwareCertificate().SizeDefaultBinary(), 8},
        {"CreateSessionRequest", csq.SizeDefaultBinary(),
         csq.RequestHeader.SizeDefaultBinary() + csq.ClientDescription.SizeDefaultBinary() + 32 + Len(csq.ServerUri) +
             Len(csq.EndpointUrl) + Len(csq.SessionName) + Len(csq.ClientNonce) + Len(csq.ClientCertificate)},
        {"CreateSessionResponse", csr.SizeDefaultBinary(),
         csr.ResponseHeader.SizeDefaultBinary() + csr.SessionId.SizeDefaultBinary() +
             csr.AuthenticationToken.SizeDefaultBinary() + 36 + Len(csr.ServerNonce) + Len(csr.ServerCertificate) +
             Len(csr.ServerSignature.Algorithm) + Len(csr.ServerSignature.Signature) +
             SumOf(csr.ServerEndpoints, size) + SumOf(csr.ServerSoftwareCertificates, size)},
        {"ActivateSessionRequest", asq.SizeDefaultBinary(),
         asq.RequestHeader.SizeDefaultBinary() + 24 + Len(asq.ClientSignature.Algorithm) +
             Len(asq.ClientSignature.Signature) + Len(asq.UserTokenSignature.Algorithm) +
             Len(asq.UserTokenSignature.Signature) + SumOf(asq.ClientSoftwareCertificates, size) +
             SumOf(asq.LocaleIds, [](const opc::String& s) { return 4 + Len(s); }) +
             asq.UserIdentityToken.SizeDefaultBinary()},
        {"ActivateSessionResponse", asr.SizeDefaultBinary(),
         asr.ResponseHeader.SizeDefaultBinary() + 12 + Len(asr.ServerNonce) + 4 * asr.Results->size() +
             SumOf(asr.DiagnosticInfos, size)},
        {"CloseSessionRequest", clq.SizeDefaultBinary(), clq.RequestHeader.SizeDefaultBinary() + 1},
        {"CloseSessionResponse", clr.SizeDefaultBinary(), clr.ResponseHeader.SizeDefaultBinary()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(CreateSessionResponse, IdentifiersUseTheNodeIdForms) {
    // The encoder picks the shortest form that fits. 5 in namespace 0 takes two bytes, 00 05. 300
    // in namespace 1 takes four, ending in 2C 01. 70000 is 0x11170 and needs the numeric form 02
    // with a 2-byte namespace and a 4-byte value. "ab" uses the string form 03. In the last case
    // 0xC0 combines the flags for a namespace URI (0x80) and a server index (0x40), and both
    // follow the identifier.
    struct Case {
        const char* session;
        const char* token;
        std::vector<uint8_t> wire;  // SessionId then AuthenticationToken
    } cases[] = {
        {"i=5", "ns=1;i=300", {0x00, 0x05, 0x01, 0x01, 0x2C, 0x01}},
        {"ns=2;i=70000",
         "s=ab",
         {0x02, 0x02, 0x00, 0x70, 0x11, 0x01, 0x00, 0x03, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'a', 'b'}},
        // A decoded identifier keeps a namespace URI and a server index.
        {"svr=4;nsu=urn:x;i=9",
         "i=1",
         {0xC0, 0x09, 0x05, 0x00, 0x00, 0x00, 'u', 'r', 'n', ':', 'x', 0x04, 0x00, 0x00, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        CreateSessionResponse r;
        r.ResponseHeader = Res();
        r.SessionId = c.session;
        r.AuthenticationToken = c.token;
        auto bytes = Encode(r);
        // The identifiers come directly after the header, so its size is where the comparison
        // starts.
        size_t at = r.ResponseHeader.SizeDefaultBinary();
        // Must be an assertion: the iterators on the next line would run past the end of a shorter
        // encoding.
        ASSERT_GE(bytes.size(), at + c.wire.size()) << c.session;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + c.wire.size()), c.wire) << c.session;
        CreateSessionResponse d;
        ASSERT_TRUE(d.UnmarshalDefaultBinary(bytes, 0)) << c.session;
        // The decoded identifier must give back the very text it was made from, including its
        // optional parts.
        EXPECT_EQ(d.SessionId.Text, c.session);
        EXPECT_EQ(d.AuthenticationToken.Text, c.token);
    }
}

TEST(ActivateSessionRequest, IdentityTokenBodyIsOnlyCopied) {
    // A body that no token decoder would accept still travels unchanged.
    auto r = FilledActivateSessionRequest();
    // Three bytes are too few even for the 4-byte length that starts a token, so decoding would
    // fail if the request looked inside the body.
    r.UserIdentityToken =
        ua::ExtensionObject{"i=324", extension_object_encoding::ByteString, opc::Bytes{0xFF, 0x00, 0x7F}};
    auto bytes = Encode(r);
    ActivateSessionRequest d;
    auto got = d.UnmarshalDefaultBinary(bytes, 0);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(d.UserIdentityToken, r.UserIdentityToken);

    // A well-formed body decodes with the token's own decoder from offset 0.
    auto good = FilledActivateSessionRequest();
    ActivateSessionRequest g;
    // The encoded buffer is a temporary that is gone after this line, yet the token is read from
    // the body below. The decoded request therefore has to own its bytes.
    ASSERT_TRUE(g.UnmarshalDefaultBinary(Encode(good), 0));
    UserNameIdentityToken token;
    ASSERT_TRUE(g.UserIdentityToken.Body.has_value());
    auto t = token.UnmarshalDefaultBinary(*g.UserIdentityToken.Body, 0);
    ASSERT_TRUE(t) << t.error().Message();
    // The token's decoder must use up the whole body, with nothing left over.
    EXPECT_EQ(*t, g.UserIdentityToken.Body->size());
    EXPECT_EQ(token.UserName, "operator");
    EXPECT_EQ(token.Password, Secret());
}

TEST(SessionRecords, ErrorsNameEveryEnclosingType) {
    auto asq = FilledActivateSessionRequest();
    auto asqBytes = Encode(asq);
    // Into the signature bytes of ClientSignature.
    size_t intoSignature = asq.RequestHeader.SizeDefaultBinary() + 4 + Len(asq.ClientSignature.Algorithm) + 4 + 1;

    auto csq = FilledCreateSessionRequest();
    auto csqBytes = Encode(csq);
    // Into the application type of ClientDescription.
    size_t intoType = csq.RequestHeader.SizeDefaultBinary() + 4 + Len(csq.ClientDescription.ApplicationUri) + 4 +
                      Len(csq.ClientDescription.ProductUri) +
                      csq.ClientDescription.ApplicationName.SizeDefaultBinary() + 3;

    auto clq = FilledCloseSessionRequest();
    auto clqBytes = Encode(clq);

    auto csr = FilledCreateSessionResponse();
    auto csrBytes = Encode(csr);
    // One byte short of the end of ServerSignature, which only MaxRequestMessageSize
    // follows.
    size_t intoServerSignature = csrBytes.size() - 4 - 1;

    struct Case {
        const char* name;
        // Returning a common result type lets decoding and encoding cases share one table. The
        // functions capture the buffers by reference, so they must run inside this test.
        std::function<opc::Result()> run;
        std::string text;
    } cases[] = {
        {"activate session request cut in its client signature",
         [&] {
             ActivateSessionRequest d;
             // The full buffer stays as it is; the decoder is just told a shorter length.
             return d.UnmarshalDefaultBinary(opc::ReadBuf(asqBytes.data(), intoSignature), 0);
         },
         "activate session request: signature data: byte string unmarshal default binary: short buffer"},
        {"create session request cut in its client description",
         [&] {
             CreateSessionRequest d;
             return d.UnmarshalDefaultBinary(opc::ReadBuf(csqBytes.data(), intoType), 0);
         },
         "create session request: application description: application type: uint32 unmarshal default binary: short "
         "buffer"},
        {"close session request without its flag",
         [&] {
             CloseSessionRequest d;
             // The flag is the last byte of the message, so dropping one byte removes it and
             // leaves the header whole.
             return d.UnmarshalDefaultBinary(opc::ReadBuf(clqBytes.data(), clqBytes.size() - 1), 0);
         },
         "close session request: boolean unmarshal default binary: short buffer"},
        {"create session response written into too small a buffer",
         [&] {
             // The buffer is five bytes short: four for the limit and one from the signature.
             // Writing must fail in the signature, before the limit is reached.
             std::vector<uint8_t> small(intoServerSignature);
             return csr.MarshalDefaultBinary(small, 0);
         },
         "create session response: signature data: byte string marshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        auto r = c.run();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().Message(), c.text) << c.name;
        // The added type names must not hide the root cause, which callers can still test for.
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << c.name;
    }
}

// Builds a request that differs between cases in its token alone. The client signature and
// certificates stay unset and print as SD and [], which is what the shared text in DebugTexts
// expects in front of the token.
ActivateSessionRequest WithToken(ua::ExtensionObject token) {
    ActivateSessionRequest r;
    r.RequestHeader = Req();
    r.LocaleIds = std::vector<opc::String>{"en", "de-DE"};
    r.UserIdentityToken = std::move(token);
    r.UserTokenSignature = Signature("urn:sig", opc::Bytes{0x71});
    return r;
}

TEST(SessionRecords, DebugTexts) {
    const std::string body = "ActSesReq " + ReqText + " SD [] [en de-DE] ";
    // Holds the filled token with its password, so the expected text, with nothing after the
    // encoding name, shows that the body is left out.
    auto userName = ua::NewExtensionObjectDefaultBinary("i=324", extension_object_encoding::ByteString,
                                                        FilledUserNameIdentityToken());
    // A signature whose two parts are absent or empty shrinks to SD. As soon as one part has
    // content, both places are printed with a space between them, so "SD{urn:alg }" and "SD{
    // UVJT}" show which part is missing.
    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::string want;
    } cases[] = {
        {"zero signature", [] { return SignatureData().String(); }, "SD"},
        {"empty signature", [] { return Signature("", opc::Bytes{}).String(); }, "SD"},
        {"absent algorithm, empty signature", [] { return Signature(std::nullopt, opc::Bytes{}).String(); }, "SD"},
        {"algorithm only", [] { return Signature("urn:alg", std::nullopt).String(); }, "SD{urn:alg }"},
        {"signature only",
         [] {
             // 0x51 0x52 0x53 is UVJT in base64.
             return Signature(std::nullopt, opc::Bytes{0x51, 0x52, 0x53}).String();
         },
         "SD{ UVJT}"},
        {"signature", [] { return FilledSignatureData().String(); },
         "SD{http://www.w3.org/2001/04/xmldsig-more#rsa-sha256 UVJT}"},
        {"empty software certificate", [] { return SignedSoftwareCertificate().String(); }, "SSC{ }"},
        {"software certificate", [] { return FilledSignedSoftwareCertificate().String(); }, "SSC{wcI= 0Q==}"},
        {"create session request",
         [] {
             CreateSessionRequest r;
             r.RequestHeader = Req();
             r.ServerUri = "urn:s";
             r.EndpointUrl = "opc.tcp://h:4840";
             r.SessionName = "s1";
             // The text gives the number of bytes and not the content: 32 for this nonce, then 0
             // for the absent certificate.
             r.ClientNonce = opc::Bytes(32, 0x11);
             // Timeouts print as with printf's %g at six digits: 1200000 becomes 1.2e+06, while
             // 60000 in the next case stays plain.
             r.RequestedSessionTimeout = 1200000;
             r.MaxResponseMessageSize = 65536;
             return r.String();
         },
         "CreSesReq " + ReqText + " AD{  : 0   []} urn:s opc.tcp://h:4840 s1 32 0 1.2e+06 65536"},
        {"create session request with a plain timeout",
         [] {
             CreateSessionRequest r;
             r.RequestHeader = Req();
             // With the nonce absent and three certificate bytes the counts read 0 3, which pins
             // their order.
             r.ClientCertificate = opc::Bytes(3, 0x22);
             r.RequestedSessionTimeout = 60000;
             return r.String();
         },
         "CreSesReq " + ReqText + " AD{  : 0   []}    0 3 60000 0"},
        {"create session response",
         [] {
             CreateSessionResponse r;
             r.ResponseHeader = Res();
             r.SessionId = "ns=1;i=42";
             // Does not occur in the expected text, where the session id is followed directly by
             // the timeout.
             r.AuthenticationToken = "ns=1;i=43";
             r.RevisedSessionTimeout = 60000;
             r.ServerNonce = opc::Bytes(32, 0x33);
             r.ServerCertificate = opc::Bytes(3, 0x44);
             // One default certificate prints as [SSC{ }], next to the absent endpoints, which
             // print as [].
             r.ServerSoftwareCertificates = std::vector<SignedSoftwareCertificate>(1);
             r.MaxRequestMessageSize = 1048576;
             return r.String();
         },
         "CreSesRes " + ResText + " ns=1;i=42 60000 32 3 [] [SSC{ }] SD 1048576"},
        {"create session response with endpoints and a small timeout",
         [] {
             CreateSessionResponse r;
             r.ResponseHeader = Res();
             // The small end of the same number format: below 0.0001 it switches to an exponent,
             // giving 2e-05.
             r.RevisedSessionTimeout = 0.00002;
             r.ServerEndpoints = std::vector<EndpointDescription>(1);
             r.ServerSignature = Signature("urn:alg", std::nullopt);
             return r.String();
         },
         "CreSesRes " + ResText + "  2e-05 0 0 [ED{ AD{  : 0   []} 0 Invalid . [] . 0}] [] SD{urn:alg } 0"},
        {"activate session request without a token body",
         [] { return WithToken(ua::NewExtensionObjectEmpty()).String(); }, body + "EO SD{urn:sig cQ==}"},
        {"activate session request with a user name token", [&] { return WithToken(userName).String(); },
         body + "EO{i=324 ByteString } SD{urn:sig cQ==}"},
        {"activate session request with an XML token",
         [] {
             // The encoding is named and the body is left out for XML as well, although it would
             // be readable text.
             return WithToken(ua::ExtensionObject{"i=325", extension_object_encoding::XmlElement,
                                                  opc::Bytes{'<', 'a', '/', '>'}})
                 .String();
         },
         body + "EO{i=325 XmlElement } SD{urn:sig cQ==}"},
        {"activate session request with an unknown encoding",
         [] {
             // An encoding without a name prints its number, so Invalid(7) still tells what was
             // received.
             return WithToken(ua::ExtensionObject{"i=324", 7, opc::Bytes{1, 2}}).String();
         },
         body + "EO{i=324 Invalid(7) } SD{urn:sig cQ==}"},
        {"activate session request with certificates",
         [] {
             ActivateSessionRequest r;
             r.RequestHeader = Req();
             r.ClientSignature = FilledSignatureData();
             // The filled element comes before the empty one, so the text also shows that list
             // order and the separating space are kept.
             r.ClientSoftwareCertificates =
                 std::vector<SignedSoftwareCertificate>{FilledSignedSoftwareCertificate(), SignedSoftwareCertificate()};
             return r.String();
         },
         "ActSesReq " + ReqText +
             " SD{http://www.w3.org/2001/04/xmldsig-more#rsa-sha256 UVJT} [SSC{wcI= 0Q==} SSC{ }] [] EO SD"},
        {"activate session response",
         [] {
             ActivateSessionResponse r;
             r.ResponseHeader = Res();
             // Shown as base64, Tk8=, whereas the create response prints just the length of its
             // nonce.
             r.ServerNonce = opc::Bytes{0x4E, 0x4F};
             // Zero is the good status and prints with its description, not as a number.
             r.Results = std::vector<status_code::StatusCode>{0};
             r.DiagnosticInfos = std::vector<ua::DiagnosticInfo>(1);
             return r.String();
         },
         "ActSesRes " + ResText + " Tk8= [(Good) The operation succeeded.] [DI]"},
        {"activate session response without results",
         [] {
             ActivateSessionResponse r;
             r.ResponseHeader = Res();
             return r.String();
         },
         "ActSesRes " + ResText + "  [] []"},
        {"close session request",
         [] {
             CloseSessionRequest r;
             r.RequestHeader = Req();
             r.DeleteSubscriptions = true;
             return r.String();
         },
         "CloSesReq " + ReqText + " true"},
        {"close session request keeping subscriptions",
         [] {
             CloseSessionRequest r;
             r.RequestHeader = Req();
             return r.String();
         },
         "CloSesReq " + ReqText + " false"},
        {"close session response",
         [] {
             CloseSessionResponse r;
             r.ResponseHeader = Res();
             return r.String();
         },
         "CloSesRes " + ResText},
    };
    // Each text is produced here, one case at a time, so the captured token is still alive when it
    // is used.
    for (const auto& c : cases) EXPECT_EQ(c.text(), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::tns
