/*
 * Checks how error values nest and are searched. Wrap puts a prefix before the inner text and Join
 * puts a newline between texts, while Is, AsStatus and AsProgram look through those layers for the
 * cause.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Error, WrapChainsTextsAndKeepsInnerReachable) {
    Error e = Error::Wrap("string: ", Error::Wrap("byte string unmarshal default binary: ", ShortBuffer()));
    EXPECT_EQ(e.Message(), "string: byte string unmarshal default binary: short buffer");
    EXPECT_TRUE(e.Is(ShortBuffer()));
    ASSERT_NE(e.Unwrap(), nullptr);
    EXPECT_EQ(e.Unwrap()->Message(), "byte string unmarshal default binary: short buffer");
    EXPECT_FALSE(Error::Text("short buffer").Is(ShortBuffer())) << "sentinels match by identity, not by text";
}

TEST(Error, SuccessStaysSuccess) {
    EXPECT_TRUE(Error().Ok());
    // The prefix is dropped when there is no failure inside, so a result can be wrapped without
    // testing it first.
    EXPECT_TRUE(Error::Wrap("words: ", Error()).Ok());
    EXPECT_TRUE(Error::Join({Error(), Error()}).Ok());
    EXPECT_EQ(Error().Message(), "");
}

TEST(Error, StatusCodeIsFoundThroughWrapsAndJoins) {
    Error sc = Error::Status(0x80340000, "(BadNodeIdUnknown) x");
    // The first joined error carries no code, so the lookup has to go on to the second and through
    // its wrap to find 0x80340000.
    Error e = Error::Join({Error::Text("first"), Error::Wrap("read: ", sc)});
    EXPECT_EQ(e.Message(), "first\nread: (BadNodeIdUnknown) x");
    ASSERT_TRUE(e.AsStatus().has_value());
    EXPECT_EQ(*e.AsStatus(), 0x80340000u);
    // Status errors match by code alone, so the differing text is ignored.
    EXPECT_TRUE(e.Is(Error::Status(0x80340000, "")));
    EXPECT_FALSE(e.Is(Error::Status(0x80350000, "")));
    EXPECT_FALSE(Error::Text("plain").AsStatus().has_value());
}

TEST(Error, ProgramErrorTexts) {
    // An empty name leaves out the "users: " style prefix, and the text starts at the number.
    struct Case {
        Error err;
        std::string text;
    } cases[] = {
        {Error::Program(12, "", "not found"), "#12 not found"},
        {Error::Program(7, "users", "bad name"), "users: #7 bad name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Message(), c.text);
        Error w = Error::Wrap("load: ", c.err);
        ASSERT_NE(w.AsProgram(), nullptr) << c.text;
        EXPECT_EQ(w.AsProgram()->Message, c.err.AsProgram()->Message);
    }
}

}  // namespace
}  // namespace velmora
