#include "app/cust_error.h"

#include <gtest/gtest.h>

namespace velmora::cust_error {
namespace {

TEST(PrjError, CodesAndTexts) {
    struct Case {
        const Error& err;
        const char* text;
    } cases[] = {
        {ConfigurationNotFound(), "#15000 configuration not found"},
        {ConfigurationNotFoundServer(), "#15002 db server not found"},
        {ConfigurationUnsupportedType(), "#15003 unsupported type"},
        {PrjNotOpen(), "#17001 project not opened"},
        {BadPath(), "#17002 bad path"},
        {EmptyDocs(), "#17003 empty items list"},
        {EmptyRefName(), "#17004 empty refName field"},
        {InvalidRefName(), "#17005 invalid refName"},
        {InvalidFieldSet(), "#17006 invalid fields values"},
        {ExecCommandError(), "#17009 execute command error"},
        {InvalidFieldSetType(), "#17010 invalid fields type"},
        {BadPacket(), "#11001 bad packet"},
        {IncorrectParamValue(), "#11005 incorrect value"},
        {IncorrectPropIpAddres(), "#11040 invalid ip address"},
        {IncorrectPropIpPort(), "#11041 invalid ip port"},
        {LibItemTypePresents(), "#14010 type exist"},
        {LibCenNotInsertType(), "#14012 cannot insert element"},
        {LibItemTypeNotExist(), "#14014 type not exist"},
        {LibIncorrectType(), "#14015 incorrect type"},
        {IncorrectUserNotFound(), "#13000 user not found"},
        {IncorrectLoginOrPassword(), "#13002 incorrect login or password"},
        {IncorrectUserToken(), "#130010 incorrect token"},
        {IncorrectUserInitData(), "#13012 incorrect user init data"},
        {RunInvalidState(), "#16000 invalid server state"},
        {ConfigNotBuild(), "#16001 configuration not build"},
        {RunInvalidConnectionField(), "#16002 invalid connection field"},
        {RunInvalidConnectionAddress(), "#16003 invalid connection address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Message(), c.text);
        ASSERT_NE(c.err.AsProgram(), nullptr) << c.text;
        EXPECT_EQ("#" + std::to_string(c.err.AsProgram()->Code), std::string(c.text).substr(0, std::string(c.text).find(' ')));
        EXPECT_TRUE(c.err.AsProgram()->Context.empty()) << c.text;
        // Every value is itself and no other.
        for (const auto& other : cases) EXPECT_EQ(c.err.Is(other.err), &c == &other) << c.text << " vs " << other.text;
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
