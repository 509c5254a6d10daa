// The message log prints every request and response. No debug text may show a password,
// issued-token data, the body of a user identity token, the session authentication
// token, or the channel and session nonces and certificates that print as lengths.
// The samples carry a marker in every such field; no text may hold the marker raw, in
// hexadecimal or in base64 at any alignment.
#include <gtest/gtest.h>

#include <cctype>

#include "session_samples.h"

namespace velmora::tns {
namespace {

using namespace samples;

// Every text form under which the marker's bytes could appear in a line of text.
std::vector<std::string> Leaks(const opc::Bytes& m) {
    std::vector<std::string> forms;
    forms.emplace_back(m.begin(), m.end());
    std::string hex = opc::HexLower(m);
    forms.push_back(hex);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    forms.push_back(hex);
    // Base64 of the marker behind 0, 1 or 2 other bytes: keep only the groups made of
    // marker bytes alone, which are the same whatever surrounds the marker.
    for (size_t shift = 0; shift < 3; ++shift) {
        opc::Bytes b(shift, 0);
        b.insert(b.end(), m.begin(), m.end());
        std::string s = opc::Base64Encode(b);
        size_t from = shift ? 4 : 0;
        forms.push_back(s.substr(from, s.size() - from - 4));
    }
    return forms;
}

constexpr std::string_view PrintableSecret = "Q7-s3cr3t-tok3n";

void ExpectNoLeak(const std::string& name, const std::string& text) {
    for (const auto& form : Leaks(Marker())) {
        EXPECT_EQ(text.find(form), std::string::npos) << name << " shows the marker as \"" << form << "\": " << text;
    }
    EXPECT_EQ(text.find(SecretToken().Text), std::string::npos) << name << ": " << text;
    EXPECT_EQ(text.find(PrintableSecret), std::string::npos) << name << ": " << text;
}

TEST(Credentials, LeakFormsAreDistinctive) {
    auto forms = Leaks(Marker());
    ASSERT_EQ(forms.size(), 6u);
    for (const auto& f : forms) EXPECT_GE(f.size(), 16u) << f;
    // The forms do find the marker where a text does show it.
    X509IdentityToken shown;
    shown.CertificateData = Marker();
    EXPECT_NE(shown.String().find(forms[3]), std::string::npos) << shown.String();
    opc::Bytes shifted{0x01};
    shifted.insert(shifted.end(), Marker().begin(), Marker().end());
    shown.CertificateData = shifted;
    EXPECT_NE(shown.String().find(forms[4]), std::string::npos) << shown.String();
}

TEST(Credentials, NoDebugTextShowsACredential) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (auto family : {DiscoverySamples, SessionSamples, IdentitySamples}) {
        for (const auto& s : family()) texts.emplace_back(s.Name, s.Filled()->String());
    }

    auto withToken = [](ua::ExtensionObject token) {
        auto r = FilledActivateSessionRequest();
        r.UserIdentityToken = std::move(token);
        return r.String();
    };
    using namespace extension_object_encoding;
    auto issued = FilledIssuedIdentityToken();
    auto x509 = FilledX509IdentityToken();
    x509.CertificateData = Secret();  // printed in its own text, but never from inside a request
    opc::Bytes xml{'<', 'p', '>'};
    xml.insert(xml.end(), Marker().begin(), Marker().end());
    texts.emplace_back("activate session with an issued token",
                       withToken(ua::NewExtensionObjectDefaultBinary("i=940", ByteString, issued)));
    texts.emplace_back("activate session with an x509 token",
                       withToken(ua::NewExtensionObjectDefaultBinary("i=327", ByteString, x509)));
    texts.emplace_back("activate session with an XML token", withToken(ua::ExtensionObject{"i=325", XmlElement, xml}));
    texts.emplace_back("activate session with an unknown encoding",
                       withToken(ua::ExtensionObject{"i=324", 9, Secret()}));
    texts.emplace_back("activate session with encoding 0 but bytes held",
                       withToken(ua::ExtensionObject{"i=324", Empty, Secret()}));

    // The authentication token as a printable string identifier.
    auto header = FilledRequestHeader();
    header.AuthenticationToken = ua::NewNodeIdString(1, PrintableSecret);
    texts.emplace_back("request header with a string token", header.String());
    auto close = FilledCloseSessionRequest();
    close.RequestHeader = header;
    texts.emplace_back("close session with a string token", close.String());
    auto created = FilledCreateSessionResponse();
    created.AuthenticationToken = ua::NewNodeIdString(1, PrintableSecret);
    texts.emplace_back("create session response with a string token", created.String());

    for (const auto& [name, text] : texts) ExpectNoLeak(name, text);
}

TEST(Credentials, NoncesAndCertificatesPrintAsTheirLength) {
    // Nonces are the 16 bytes of the marker, certificates 18.
    ASSERT_EQ(Marker().size(), 16u);
    ASSERT_EQ(Certificate()->size(), 18u);
    struct Case {
        const char* name;
        std::string text, tail;
    } cases[] = {
        {"open secure channel request: client nonce", FilledOpenSecureChannelRequest().String(),
         " 7 Renew 2 16 3600000"},
        {"open secure channel response: server nonce", FilledOpenSecureChannelResponse().String(), " 600000} 16"},
        {"create session request: nonce and certificate", FilledCreateSessionRequest().String(),
         " session-1 16 18 1.2e+06 65536"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.text.ends_with(c.tail)) << c.name << ": " << c.text;
    }
    auto csr = FilledCreateSessionResponse().String();
    EXPECT_NE(csr.find(" ns=1;i=42 60000 16 18 [ED{"), std::string::npos) << csr;
    auto ep = FilledEndpointDescription().String();
    EXPECT_NE(ep.find("} 18 SignAndEncrypt "), std::string::npos) << ep;
}

}  // namespace
}  // namespace velmora::tns
