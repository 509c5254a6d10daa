#include "app/cust_error.h"

#include <gtest/gtest.h>

namespace velmora::cust_error {
namespace {

// The texts clients are shown are checked through the replies that carry them (the
// command and document replies, the login replies); these are the few no reply test
// reaches.
TEST(PrjError, TextsNoReplyCarriesInTheTests) {
    struct Case {
        const Error& err;
        const char* text;
    } cases[] = {
        {PrjNotOpen(), "#17001 project not opened"},
        {IncorrectPropIpAddres(), "#11040 invalid ip address"},
        {IncorrectPropIpPort(), "#11041 invalid ip port"},
        {LibCenNotInsertType(), "#14012 cannot insert element"},
        {IncorrectUserInitData(), "#13012 incorrect user init data"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

TEST(PrjError, EveryValueIsItselfAndNoOther) {
    const Error* all[] = {
        &ConfigurationNotFound(), &ConfigurationNotFoundServer(), &ConfigurationUnsupportedType(),
        &PrjNotOpen(),           &BadPath(),                     &EmptyDocs(),
        &EmptyRefName(),         &InvalidRefName(),              &InvalidFieldSet(),
        &ExecCommandError(),     &InvalidFieldSetType(),         &BadPacket(),
        &IncorrectParamValue(),  &IncorrectPropIpAddres(),       &IncorrectPropIpPort(),
        &LibItemTypePresents(),  &LibCenNotInsertType(),         &LibItemTypeNotExist(),
        &LibIncorrectType(),     &IncorrectUserNotFound(),       &IncorrectLoginOrPassword(),
        &IncorrectUserToken(),   &IncorrectUserInitData(),       &RunInvalidState(),
        &ConfigNotBuild(),       &RunInvalidConnectionField(),   &RunInvalidConnectionAddress(),
    };
    for (const Error* e : all) {
        ASSERT_NE(e->AsProgram(), nullptr) << e->Message();
        EXPECT_TRUE(e->AsProgram()->Context.empty()) << e->Message();
        // The text is "#<code> <words>", so a reply shows the code it carries.
        EXPECT_EQ(e->Message().substr(0, e->Message().find(' ')), "#" + std::to_string(e->AsProgram()->Code));
        for (const Error* other : all) EXPECT_EQ(e->Is(*other), e == other) << e->Message() << " vs " << other->Message();
    }
}

TEST(PrjError, FoundBehindWrapsAndJoinedOnePerLine) {
    Error copy = LibItemTypeNotExist();
    EXPECT_TRUE(copy.Is(LibItemTypeNotExist()));
    Error joined = Error::Join({LibItemTypeNotExist(), Error::Wrap("series s1: ", ConfigurationUnsupportedType())});
    EXPECT_EQ(joined.Message(), "#14014 type not exist\nseries s1: #15003 unsupported type");
    EXPECT_TRUE(joined.Is(ConfigurationUnsupportedType()));
    ASSERT_NE(joined.AsProgram(), nullptr);
    EXPECT_EQ(joined.AsProgram()->Code, 14014);
    // A program error with the same code and text made elsewhere is not the table's value.
    EXPECT_FALSE(Error::Program(14014, "", "type not exist").Is(LibItemTypeNotExist()));
    EXPECT_EQ(Error::Program(16000, "opcRun", "invalid server state").Message(), "opcRun: #16000 invalid server state");
}

}  // namespace
}  // namespace velmora::cust_error
