// The ActivateSession request trace: every token kind is named by its type, PolicyId and
// user name only; the password and the signatures never reach the line.
#include <gtest/gtest.h>

#include "messages/tns/identity.h"
#include "messages/tns/session.h"
#include "services/fake_channel.h"
#include "services/service/activate_session_trace.h"
#include "stack/ui/secure_message.h"

namespace velmora::service {
namespace {

// Wraps a token body with encoding 1, a ByteString body in OPC UA binary. The compiler cannot
// check that `typeId` names the encoding of `T`, so each caller must pair them: i=324 with a user
// name token, i=321 with an anonymous one.
template <class T>
ua::ExtensionObject Token(const char* typeId, const T& t) {
    return ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId(typeId), static_cast<ua::ExtensionObjectEncoding>(1),
                                               t);
}

// Fills both signatures so that a line which printed the client's would show up as "abcd". The 123
// and 7 given to the message are the numbers expected back after "MSGF" in the line.
std::shared_ptr<ui::Message> Activate(ua::ExtensionObject token) {
    auto req = std::make_shared<tns::ActivateSessionRequest>();
    req->UserIdentityToken = std::move(token);
    req->ClientSignature.Signature = opc::Bytes{0xAB, 0xCD};
    req->UserTokenSignature.Signature = opc::Bytes{0xEF};
    return std::make_shared<ui::MSG>(ui::message_type::Final, 123, 7, std::make_shared<ui::SymmetricSecurityHeader>(1),
                                     5, 9, "i=467", req);
}

TEST(ActivateSessionTrace, NamesTheTokenOnly) {
    tns::UserNameIdentityToken user;
    user.PolicyId = "UserName";
    user.UserName = "user1";
    // Spells "secret42"; the loop below looks for it both as text and as the hex of "secret".
    user.Password = opc::Bytes{'s', 'e', 'c', 'r', 'e', 't', '4', '2'};
    user.EncryptionAlgorithm = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
    tns::AnonymousIdentityToken anonymous;
    anonymous.PolicyId = "Anonymous";
    struct Case {
        const char* name;
        ua::ExtensionObject token;
        const char* tail;
    } cases[] = {
        {"user name", Token("i=324", user), " i=467 ActSesReq UserName UserName user1"},
        {"anonymous", Token("i=321", anonymous), " i=467 ActSesReq Anonymous Anonymous"},
        {"none", ua::ExtensionObject{}, " i=467 ActSesReq no token"},
    };
    for (const Case& c : cases) {
        const std::string line = ActivateSessionTraceLine(*Activate(c.token));
        EXPECT_TRUE(line.ends_with(c.tail)) << c.name << ": " << line;
        // The two ends of the line are pinned and the middle is left free.
        EXPECT_TRUE(line.starts_with("MSGF  123 7 ")) << c.name << ": " << line;
        EXPECT_EQ(line.find("secret42"), std::string::npos) << c.name;
        EXPECT_EQ(line.find("736563726574"), std::string::npos) << c.name;  // the secret in hex
        EXPECT_EQ(line.find("abcd"), std::string::npos) << c.name;
    }
}

TEST(ActivateSessionTrace, StageLogsTheLineWithinTheLimitAndRunsOn) {
    auto logger = std::make_shared<testing::RecordingLogger>();
    ActivateSessionTrace stage;
    stage.Logger = logger;
    // Ten characters cut the line to "MSGF  123 ", counting both inner spaces and the trailing
    // one.
    stage.LoggerLimit = 10;
    ui::Context ctx;
    tns::AnonymousIdentityToken anonymous;
    anonymous.PolicyId = "Anonymous";
    EXPECT_FALSE(stage.Run(ctx, {}, Activate(Token("i=321", anonymous)), nullptr, nullptr, nullptr).Err);
    // A null message is passed through without an error and logs nothing, so one line is expected
    // after two runs.
    EXPECT_FALSE(stage.Run(ctx, {}, nullptr, nullptr, nullptr, nullptr).Err);
    ASSERT_EQ(logger->Lines().size(), 1u);
    EXPECT_EQ(logger->Lines()[0], "MSGF  123 ");
}

}  // namespace
}  // namespace velmora::service
