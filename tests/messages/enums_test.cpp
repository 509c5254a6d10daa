/*
 * Table-driven GoogleTest checks of a set of protocol enums: their UInt32 binary form, debug text,
 * text parsing, and JSON and plain-text readers and writers. The codec tests hold each enum as an
 * opc::UA pointer, so one loop serves unrelated types, while the other tests mostly call the
 * functions in each enum's own namespace. Expected number errors are not spelled out but taken
 * from opc::ParseUint at run time, so those rows check that the parser's message is handed on
 * unchanged. The tests share only constant data and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "messages/enums/enums.h"
#include "types/opc/boxed.h"
#include "types/opc/text.h"

namespace velmora {
namespace {

using application_type::ApplicationType;
using attribute_id::AttributeId;
using browse_direction::BrowseDirection;
using browse_result_mask::BrowseResultMask;
using data_change_trigger::DataChangeTrigger;
using deadband_type::DeadbandType;
using filter_operator::FilterOperator;
using identity_criteria_type::IdentityCriteriaType;
using message_security_mode::MessageSecurityMode;
using monitoring_mode::MonitoringMode;
using node_class::NodeClass;
using perform_update_type::PerformUpdateType;
using security_token_request_type::SecurityTokenRequestType;
using user_token_type::UserTokenType;

using Bytes = std::vector<uint8_t>;

// Returns a factory instead of an object, because the case table is const and each test needs
// fresh values it may overwrite. The cast lets a row use a number that has no enumerator, such as
// 0xFFFFFFFF.
template <class E>
std::function<std::unique_ptr<opc::UA>()> Box(uint32_t v) {
    // Captures v by copy: the function outlives this call, so a reference to the parameter would
    // dangle.
    return [v] { return std::make_unique<opc::Boxed<E>>(static_cast<E>(v)); };
}

// Pass exactly the piece of text that the reader under test hands to the number parser, blanks and
// inner quotes included. It must be text that fails to parse, since the tables below treat an
// empty message as success.
std::string DecimalError(std::string_view s) { return opc::ParseUint(s, 32).Err.Message(); }

// Every member travels behind UA: four little-endian bytes, any value unchanged, its
// debug text, and its own words (or none) around the UInt32 codec's short-buffer error.
struct CodecCase {
    const char* Name;
    // May be called several times per row; each call makes a separate object with the same value.
    std::function<std::unique_ptr<opc::UA>()> Make;
    // The four bytes alone; the tests add their own padding and offsets around them.
    Bytes Wire;
    std::string Text;
    // Prefix expected in front of the codec's error, with its colon and blank. Empty means the
    // type adds nothing of its own.
    std::string Words;
};

// AttributeId uses 0x01020304 because its four bytes all differ, so any wrong byte order shows.
// NodeClass uses 0x103, which is 256 + 2 + 1: the text names only the two low bits, while the wire
// bytes 3, 1 must still carry the 256. A new enum needs a row here to get codec coverage.
const CodecCase CodecCases[] = {
    {"MonitoringMode 2", Box<MonitoringMode>(2), {2, 0, 0, 0}, "Reporting", "monitoring mode: "},
    {"MonitoringMode max", Box<MonitoringMode>(0xFFFFFFFF), {0xFF, 0xFF, 0xFF, 0xFF}, "Invalid", "monitoring mode: "},
    {"NodeClass mask", Box<NodeClass>(0x103), {3, 1, 0, 0}, "Object|Variable", "node class: "},
    {"BrowseDirection 1", Box<BrowseDirection>(1), {1, 0, 0, 0}, "Inverse", "browse direction: "},
    {"BrowseResultMask 63", Box<BrowseResultMask>(63), {63, 0, 0, 0}, "All", ""},
    {"MessageSecurityMode 3", Box<MessageSecurityMode>(3), {3, 0, 0, 0}, "SignAndEncrypt", "message security mode: "},
    {"AttributeId 0x01020304", Box<AttributeId>(0x01020304), {4, 3, 2, 1}, "16909060", "attribute id: "},
    {"DeadbandType 7", Box<DeadbandType>(7), {7, 0, 0, 0}, "Invalid", "deadband type: "},
    {"ApplicationType 3", Box<ApplicationType>(3), {3, 0, 0, 0}, "DiscoveryServer", "application type: "},
    {"DataChangeTrigger 2", Box<DataChangeTrigger>(2), {2, 0, 0, 0}, "StatusValueTimestamp", "data change trigger: "},
    {"FilterOperator 17", Box<FilterOperator>(17), {17, 0, 0, 0}, "BitwiseOr", "filter operator: "},
    {"IdentityCriteriaType 8", Box<IdentityCriteriaType>(8), {8, 0, 0, 0}, "X509Subject", "identity criteria type: "},
    {"SecurityTokenRequestType 1", Box<SecurityTokenRequestType>(1), {1, 0, 0, 0}, "Renew", "security token request type: "},
    {"PerformUpdateType 4", Box<PerformUpdateType>(4), {4, 0, 0, 0}, "Remove", "perform update type: "},
    {"UserTokenType 3", Box<UserTokenType>(3), {3, 0, 0, 0}, "IssuedToken", "user token type: "},
};

// Encodes each value into the middle of a larger buffer, then decodes it into a second object and
// compares both the text and the re-encoded bytes.
TEST(EnumCodec, WritesReadsAndPrintsBehindUA) {
    for (const auto& c : CodecCases) {
        SCOPED_TRACE(c.Name);
        auto v = c.Make();
        EXPECT_EQ(v->SizeDefaultBinary(), 4u);
        EXPECT_EQ(v->String(), c.Text);

        // Written at an offset, so an encoder that ignores it shows.
        Bytes out(6, 0xAA);
        // Success returns the offset after the value, not the number of bytes written: starting at
        // 1 and writing 4 gives 5.
        auto w = v->MarshalDefaultBinary(out, 1);
        ASSERT_TRUE(w) << w.error().Message();
        EXPECT_EQ(*w, 5u);
        EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 5), c.Wire);
        // The filler on both sides must survive, which proves that nothing outside bytes 1 to 4
        // was written.
        EXPECT_EQ(out[0], 0xAA);
        EXPECT_EQ(out[5], 0xAA);

        // This object comes from the same factory, so it already holds the expected value. Without
        // the zero decode below, a decoder that did nothing would pass.
        auto back = c.Make();
        // The extra leading byte makes an ignored offset visible: for MonitoringMode 2, reading
        // from 0 would take EE 02 00 00 instead of 02 00 00 00.
        Bytes in = {0xEE};
        in.insert(in.end(), c.Wire.begin(), c.Wire.end());
        // Start from another value so a decoder that writes nothing is caught.
        Bytes zero(4, 0);
        ASSERT_TRUE(back->UnmarshalDefaultBinary(zero, 0));
        auto r = back->UnmarshalDefaultBinary(in, 1);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, 5u);
        EXPECT_EQ(back->String(), c.Text);
        // Equal text is not enough proof, because many values share the text "Invalid". Encoding
        // again compares all 32 bits.
        Bytes again(4);
        ASSERT_TRUE(back->MarshalDefaultBinary(again, 0));
        EXPECT_EQ(again, c.Wire);
    }
}

// Checks both directions with one byte too few, and that the type's prefix is added without hiding
// the cause of the error.
TEST(EnumCodec, ShortBufferCarriesTheTypesWords) {
    for (const auto& c : CodecCases) {
        SCOPED_TRACE(c.Name);
        auto v = c.Make();
        // One byte less than a UInt32 needs, so the smallest possible shortage has to be refused.
        Bytes three(3);
        auto d = v->UnmarshalDefaultBinary(three, 0);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().Message(), c.Words + "uint32 unmarshal default binary: short buffer");
        // The prefixed error must still match ShortBuffer, so callers can test for the cause
        // without comparing message text.
        EXPECT_TRUE(d.error().Is(ShortBuffer()));
        // Failing decodes leave the value as it was.
        EXPECT_EQ(v->String(), c.Text);

        // Five bytes would be enough from offset 0, but from offset 2 only three are left. A check
        // of the buffer length that forgets the offset would let this through.
        Bytes five(5);
        auto w = v->MarshalDefaultBinary(five, 2);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().Message(), c.Words + "uint32 marshal default binary: short buffer");
        EXPECT_TRUE(w.error().Is(ShortBuffer()));

        // An offset past the end is a short buffer too, never a read out of bounds.
        EXPECT_FALSE(v->UnmarshalDefaultBinary(three, 9));
    }
}

// Decodes the mask and a plain uint32_t from the same two bytes through the same call, to show
// that this enum adds no prefix.
TEST(EnumCodec, BrowseResultMaskErrorIsTheBareUInt32Error) {
    Bytes two(2);
    BrowseResultMask m{};
    uint32_t plain = 0;
    auto a = opc::Decode(opc::ReadBuf(two), 0, m);
    auto b = opc::Decode(opc::ReadBuf(two), 0, plain);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().Message(), b.error().Message());
    // Comparing the two messages with each other would miss a change that hits both, so the
    // wording is pinned as well.
    EXPECT_EQ(a.error().Message(), "uint32 unmarshal default binary: short buffer");
}

// Debug texts, named and unnamed, per the rule of each type.
struct TextCase {
    const char* Name;
    // Computed while the table is being built, so every conversion has already run before the
    // first comparison.
    std::string Got;
    std::string Want;
};

// Unnamed values follow one of two rules: AttributeId, ApplicationType, SecurityTokenRequestType
// and PerformUpdateType print the decimal number, the others print "Invalid". In the bit sets,
// unnamed bits are dropped when a named one is present: 257 is 256 + 1 and prints "Object", while
// 256 alone prints "Invalid". Combination names need an exact match: 60 is "TargetInfo", but 61
// lists its five bits one by one.
TEST(EnumText, NamedAndUnnamedValues) {
    const TextCase cases[] = {
        {"NodeClass 0", String(NodeClass{0}), "Unspecified"},
        {"NodeClass 1", String(NodeClass::Object), "Object"},
        {"NodeClass 3", String(NodeClass{3}), "Object|Variable"},
        {"NodeClass 128", String(NodeClass::View), "View"},
        {"NodeClass 255", String(NodeClass{255}), "All"},
        {"NodeClass 254", String(NodeClass{254}),
         "Variable|Method|ObjectType|VariableType|ReferenceType|DataType|View"},
        {"NodeClass 256", String(NodeClass{256}), "Invalid"},
        {"NodeClass 257", String(NodeClass{257}), "Object"},
        // 511 is not exactly 255, so "All" does not apply and the bits print one by one.
        {"NodeClass 511", String(NodeClass{511}),
         "Object|Variable|Method|ObjectType|VariableType|ReferenceType|DataType|View"},
        {"BrowseResultMask 0", String(BrowseResultMask{0}), "None"},
        {"BrowseResultMask 3", String(BrowseResultMask{3}), "ReferenceTypeInfo"},
        {"BrowseResultMask 7", String(BrowseResultMask{7}), "ReferenceTypeId|IsForward|NodeClass"},
        {"BrowseResultMask 60", String(BrowseResultMask{60}), "TargetInfo"},
        {"BrowseResultMask 61", String(BrowseResultMask{61}), "ReferenceTypeId|NodeClass|BrowseName|DisplayName|TypeDefinition"},
        {"BrowseResultMask 62", String(BrowseResultMask{62}), "IsForward|NodeClass|BrowseName|DisplayName|TypeDefinition"},
        {"BrowseResultMask 63", String(BrowseResultMask{63}), "All"},
        {"BrowseResultMask 64", String(BrowseResultMask{64}), "Invalid"},
        {"BrowseResultMask 65", String(BrowseResultMask{65}), "ReferenceTypeId"},
        {"BrowseDirection 0", String(BrowseDirection::Forward), "Forward"},
        {"BrowseDirection 2", String(BrowseDirection::Both), "Both"},
        {"BrowseDirection 3", String(BrowseDirection{3}), "Invalid"},
        {"BrowseDirection 99", String(BrowseDirection{99}), "Invalid"},
        {"MessageSecurityMode 0", String(MessageSecurityMode{0}), "Invalid"},
        {"MessageSecurityMode 1", String(MessageSecurityMode::None), "None"},
        {"MessageSecurityMode 4", String(MessageSecurityMode{4}), "Invalid"},
        {"AttributeId 1", String(AttributeId::NodeId), "NodeId"},
        {"AttributeId 13", String(AttributeId{13}), "Value"},
        {"AttributeId 27", String(AttributeId{27}), "AccessLevelEx"},
        {"AttributeId 0", String(AttributeId{0}), "0"},
        {"AttributeId 28", String(AttributeId{28}), "28"},
        {"DeadbandType 2", String(DeadbandType::Percent), "Percent"},
        {"DeadbandType 3", String(DeadbandType{3}), "Invalid"},
        {"ApplicationType 2", String(ApplicationType{2}), "ClientAndServer"},
        {"ApplicationType 4", String(ApplicationType{4}), "4"},
        {"DataChangeTrigger 1", String(DataChangeTrigger{1}), "StatusValue"},
        {"DataChangeTrigger 3", String(DataChangeTrigger{3}), "Invalid"},
        {"FilterOperator 0", String(FilterOperator{0}), "Equals"},
        {"FilterOperator 9", String(FilterOperator{9}), "InList"},
        {"FilterOperator 18", String(FilterOperator{18}), "Invalid"},
        {"IdentityCriteriaType 0", String(IdentityCriteriaType{0}), "Invalid"},
        {"IdentityCriteriaType 1", String(IdentityCriteriaType{1}), "UserName"},
        {"IdentityCriteriaType 9", String(IdentityCriteriaType{9}), "Invalid"},
        {"MonitoringMode 0", String(MonitoringMode{0}), "Disabled"},
        {"MonitoringMode 3", String(MonitoringMode{3}), "Invalid"},
        {"SecurityTokenRequestType 0", String(SecurityTokenRequestType{0}), "Issue"},
        {"SecurityTokenRequestType 2", String(SecurityTokenRequestType{2}), "2"},
        {"PerformUpdateType 0", String(PerformUpdateType{0}), "0"},
        {"PerformUpdateType 1", String(PerformUpdateType{1}), "Insert"},
        {"PerformUpdateType 5", String(PerformUpdateType{5}), "5"},
        {"UserTokenType 0", String(UserTokenType{0}), "Anonymous"},
        {"UserTokenType 2", String(UserTokenType{2}), "Certificate"},
        {"UserTokenType 4", String(UserTokenType{4}), "Invalid"},
    };
    // EXPECT rather than ASSERT, so one wrong text does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;
}

// A slip in one of the name tables (a value listed twice, a name spelt twice) would print
// a wrong name for a value without any other test noticing.
struct TableCase {
    const char* Name;
    enums::Table Names;
    // Written by hand instead of taken from the table, so a row lost or added by accident shows.
    // For the two bit sets it counts single bits only, not combination names such as "All".
    size_t Count;
};

// Puts the values and the words of each table into sets, which drop duplicates. A set smaller than
// its table therefore means that a value or a word occurs twice.
TEST(EnumText, NameTablesAreOneToOne) {
    const TableCase cases[] = {
        {"NodeClass", node_class::Bits, 8},
        {"BrowseResultMask", browse_result_mask::Bits, 6},
        {"BrowseDirection", browse_direction::Names, 3},
        {"MessageSecurityMode", message_security_mode::Names, 3},
        {"AttributeId", attribute_id::Names, 27},
        {"DeadbandType", deadband_type::Names, 3},
        {"ApplicationType", application_type::Names, 4},
        {"DataChangeTrigger", data_change_trigger::Names, 3},
        {"FilterOperator", filter_operator::Names, 18},
        {"IdentityCriteriaType", identity_criteria_type::Names, 8},
        {"MonitoringMode", monitoring_mode::Names, 3},
        {"SecurityTokenRequestType", security_token_request_type::Names, 2},
        {"PerformUpdateType", perform_update_type::Names, 4},
        {"UserTokenType", user_token_type::Names, 4},
    };
    for (const auto& c : cases) {
        std::set<uint32_t> values;
        // Holds views, not copies, so the words must stay alive in the name tables while the set
        // is in use.
        std::set<std::string_view> words;
        for (const auto& n : c.Names) {
            values.insert(n.Value);
            words.insert(n.Word);
        }
        // This catches a missing or extra row; the two checks after it catch repeated ones. Both
        // kinds are needed, since a duplicate that replaces another row leaves the count
        // unchanged.
        EXPECT_EQ(c.Names.size(), c.Count) << c.Name;
        EXPECT_EQ(values.size(), c.Names.size()) << c.Name;
        EXPECT_EQ(words.size(), c.Names.size()) << c.Name;
    }
    // The tables and the enumerators agree at their ends.
    EXPECT_EQ(String(AttributeId::AccessLevelEx), "AccessLevelEx");
    // The 18 names start at 0, so the last enumerator must be 17; a gap or shift between table and
    // enumerators would print another word here.
    EXPECT_EQ(String(FilterOperator::BitwiseOr), "BitwiseOr");
    EXPECT_EQ(String(IdentityCriteriaType::X509Subject), "X509Subject");
    // All and TargetInfo are combinations outside the single-bit tables, so these two lines check
    // the exact-match names instead.
    EXPECT_EQ(String(NodeClass::All), "All");
    EXPECT_EQ(String(BrowseResultMask::TargetInfo), "TargetInfo");
}

TEST(EnumBitSet, OperatorsCombineAndMask) {
    // Evaluated by the compiler, so the operators have to stay constexpr and a wrong result stops
    // the build instead of failing a test run.
    static_assert((NodeClass::Object | NodeClass::Variable) == NodeClass{3});
    static_assert((NodeClass::All & NodeClass::Method) == NodeClass::Method);
    static_assert((BrowseResultMask::ReferenceTypeId | BrowseResultMask::IsForward) ==
                  BrowseResultMask::ReferenceTypeInfo);
    // The compound operators change their left side, so they are checked at run time: 0 | 128 | 1
    // gives 129, and masking with 128 leaves only View.
    NodeClass m = NodeClass::Unspecified;
    m |= NodeClass::View;
    m |= NodeClass::Object;
    EXPECT_EQ(m, NodeClass{129});
    m &= NodeClass::View;
    EXPECT_EQ(m, NodeClass::View);
    BrowseResultMask r = BrowseResultMask::All;
    // 63 & 60 is 60, which is exactly TargetInfo.
    r &= BrowseResultMask::TargetInfo;
    EXPECT_EQ(r, BrowseResultMask::TargetInfo);
}

// Readers of the bit sets and the browse direction.
struct ParseCase {
    const char* Name;
    std::string_view Text;
    // Checked on failure too: the parsers return a value next to the error, and for bit sets it
    // holds the parts read before the bad one.
    uint32_t Want;
    std::string Err;  // empty: no error
};

// Takes the value as a plain number so that one function serves all three enums; callers cast
// first. Success is recognised by an empty message.
void CheckParse(const char* type, const ParseCase& c, uint32_t got, const Error& err) {
    EXPECT_EQ(got, c.Want) << type << " " << c.Name;
    EXPECT_EQ(err.Message(), c.Err) << type << " " << c.Name;
}

// Outer quotes are removed, the rest is split at '|', and each part is read as a name or else as a
// decimal number and OR-ed in. "Object|5" gives 1 | 5 = 5. Reading stops at the first bad part:
// "Object|Foo|View" returns 1, without View's 128. Blanks and inner quotes belong to their part,
// so "Object " is not a name.
TEST(EnumParse, NodeClass) {
    const ParseCase cases[] = {
        {"two names", "Object|Variable", 3, ""},
        {"quoted", "\"Object|Variable\"", 3, ""},
        {"doubly quoted", "\"\"Object|Variable\"\"", 3, ""},
        {"name and number", "Object|5", 5, ""},
        {"bad part keeps what came before", "View|Foo", 128, DecimalError("Foo")},
        {"bad part stops the reading", "Object|Foo|View", 1, DecimalError("Foo")},
        {"Invalid is not a name", "Invalid", 0, DecimalError("Invalid")},
        {"Unspecified adds nothing", "Unspecified|Method", 4, ""},
        {"All", "All", 255, ""},
        {"names are case-sensitive", "object", 0, DecimalError("object")},
        {"number", "4294967295", 0xFFFFFFFF, ""},
        {"number beyond 32 bits", "Object|4294967296", 1, DecimalError("4294967296")},
        {"empty", "", 0, DecimalError("")},
        {"only quotes", "\"\"", 0, DecimalError("")},
        {"empty part", "Object||View", 1, DecimalError("")},
        {"blank is no separator", "Object | View", 0, DecimalError("Object ")},
        {"quote inside", "Object|\"View", 1, DecimalError("\"View")},
    };
    for (const auto& c : cases) {
        // The result carries Value and Err together, so both can be checked on every row.
        auto p = node_class::Parse(c.Text);
        CheckParse("NodeClass", c, static_cast<uint32_t>(p.Value), p.Err);
    }
}

// Combination names are accepted as parts: TargetInfo and ReferenceTypeId give 60 | 1 = 61.
// Numbers are not limited to the named bits, so 64 is read without error even though it prints as
// "Invalid".
TEST(EnumParse, BrowseResultMask) {
    const ParseCase cases[] = {
        {"combination and bit", "TargetInfo|ReferenceTypeId", 61, ""},
        {"ReferenceTypeInfo", "ReferenceTypeInfo", 3, ""},
        {"None adds nothing", "None|IsForward", 2, ""},
        {"All", "\"All\"", 63, ""},
        {"a NodeClass name", "Object", 0, DecimalError("Object")},
        {"bad part keeps what came before", "BrowseName|x|DisplayName", 8, DecimalError("x")},
        {"number", "64", 64, ""},
    };
    for (const auto& c : cases) {
        auto p = browse_result_mask::Parse(c.Text);
        CheckParse("BrowseResultMask", c, static_cast<uint32_t>(p.Value), p.Err);
    }
}

// The text is one single name or number and is never split, so the error for "Forward|Inverse"
// quotes all of it. Unlike in NodeClass, "Invalid" is a readable name here and gives 3. A failure
// returns 0, which is also Forward, so the value means nothing until Err has been checked.
TEST(EnumParse, BrowseDirection) {
    const ParseCase cases[] = {
        {"Forward", "Forward", 0, ""},
        {"Inverse quoted", "\"Inverse\"", 1, ""},
        {"Both", "Both", 2, ""},
        {"Invalid reads back", "Invalid", 3, ""},
        {"number", "7", 7, ""},
        {"case-sensitive", "both", 0, DecimalError("both")},
        {"no bit sets here", "Forward|Inverse", 0, DecimalError("Forward|Inverse")},
        {"negative", "-1", 0, DecimalError("-1")},
        {"empty", "", 0, DecimalError("")},
    };
    for (const auto& c : cases) {
        auto p = browse_direction::Parse(c.Text);
        CheckParse("BrowseDirection", c, static_cast<uint32_t>(p.Value), p.Err);
    }
}

// The JSON readers agree with Parse where they are Parse, and leave the receiver alone
// when they fail.
TEST(EnumJSON, ReadersOfParsedTypes) {
    // Starts at 4 so that the expected 3 can only come from the reader. An Error converts to true
    // when there is a failure, hence EXPECT_FALSE for a successful read.
    NodeClass n = NodeClass::Method;
    EXPECT_FALSE(node_class::UnmarshalJSON("\"Object|Variable\"", n));
    EXPECT_EQ(n, NodeClass{3});
    // Parse alone would return 128 together with this error. The reader must discard that partial
    // value, so n keeps the 3 from the call before.
    EXPECT_EQ(node_class::UnmarshalJSON("\"View|Foo\"", n).Message(), DecimalError("Foo"));
    EXPECT_EQ(n, NodeClass{3});

    BrowseResultMask m = BrowseResultMask::None;
    EXPECT_FALSE(browse_result_mask::UnmarshalJSON("\"TargetInfo|ReferenceTypeId\"", m));
    EXPECT_EQ(m, BrowseResultMask{61});
    EXPECT_TRUE(browse_result_mask::UnmarshalJSON("\"Bogus\"", m));
    EXPECT_EQ(m, BrowseResultMask{61});

    // Starts at 2, different from both values read below.
    BrowseDirection d = BrowseDirection::Both;
    EXPECT_FALSE(browse_direction::UnmarshalJSON("\"Invalid\"", d));
    EXPECT_EQ(d, BrowseDirection{3});
    // A bare JSON number is accepted as well as a quoted name.
    EXPECT_FALSE(browse_direction::UnmarshalJSON("1", d));
    EXPECT_EQ(d, BrowseDirection::Inverse);
    EXPECT_EQ(browse_direction::UnmarshalJSON("\"Sideways\"", d).Message(), DecimalError("Sideways"));
    // Parse returns 0 on failure, so a reader that stored it anyway would turn Inverse into
    // Forward.
    EXPECT_EQ(d, BrowseDirection::Inverse);
}

struct MarshalCase {
    const char* Name;
    std::expected<std::string, Error> Got;
    std::string Want;  // the JSON text, or the error text when Fails
    // Needed because Want holds either kind of text, and the string alone does not tell whether a
    // failure was expected.
    bool Fails;
};

// The types treat unnamed values differently. NodeClass 256 is written as "Invalid" and
// AttributeId 28 as a quoted number, both without error, while ApplicationType 4 and
// PerformUpdateType 0 and 5 are refused. MarshalJSON adds the quotes; MarshalText returns the bare
// word.
TEST(EnumJSON, Writers) {
    const MarshalCase cases[] = {
        {"NodeClass 3", node_class::MarshalJSON(NodeClass{3}), "\"Object|Variable\"", false},
        {"NodeClass 256", node_class::MarshalJSON(NodeClass{256}), "\"Invalid\"", false},
        {"BrowseResultMask 60", browse_result_mask::MarshalJSON(BrowseResultMask{60}), "\"TargetInfo\"", false},
        {"BrowseResultMask 7", browse_result_mask::MarshalJSON(BrowseResultMask{7}),
         "\"ReferenceTypeId|IsForward|NodeClass\"", false},
        {"AttributeId 13", attribute_id::MarshalJSON(AttributeId{13}), "\"Value\"", false},
        {"AttributeId 28", attribute_id::MarshalJSON(AttributeId{28}), "\"28\"", false},
        {"ApplicationType 0", application_type::MarshalJSON(ApplicationType{0}), "\"Server\"", false},
        {"ApplicationType 1", application_type::MarshalJSON(ApplicationType{1}), "\"Client\"", false},
        {"ApplicationType 2", application_type::MarshalJSON(ApplicationType{2}), "\"ClientAndServer\"", false},
        {"ApplicationType 3", application_type::MarshalJSON(ApplicationType{3}), "\"DiscoveryServer\"", false},
        {"ApplicationType 4", application_type::MarshalJSON(ApplicationType{4}), "invalid application type 4", true},
        {"PerformUpdateType 2 JSON", perform_update_type::MarshalJSON(PerformUpdateType{2}), "\"Replace\"", false},
        {"PerformUpdateType 0 JSON", perform_update_type::MarshalJSON(PerformUpdateType{0}), "invalid value 0", true},
        {"PerformUpdateType 1 text", perform_update_type::MarshalText(PerformUpdateType{1}), "Insert", false},
        {"PerformUpdateType 4 text", perform_update_type::MarshalText(PerformUpdateType{4}), "Remove", false},
        {"PerformUpdateType 5 text", perform_update_type::MarshalText(PerformUpdateType{5}), "invalid value 5", true},
    };
    for (const auto& c : cases) {
        // Stops at a mismatch, because Want would then be compared with the wrong kind of text,
        // JSON against an error message or the reverse.
        ASSERT_EQ(c.Got.has_value(), !c.Fails) << c.Name;
        EXPECT_EQ(c.Got ? *c.Got : c.Got.error().Message(), c.Want) << c.Name;
    }
}

// Readers whose receiver starts at a sentinel, so both "set" and "left alone" show.
struct ReadCase {
    const char* Name;
    std::string_view Raw;
    uint32_t Want;    // the receiver afterwards
    std::string Err;  // empty: no error
};
// Must stay different from every value the readers are expected to store, or a receiver that was
// never written could pass as a successful read.
constexpr uint32_t Untouched = 0xDEADBEEF;

// Runs one reader on a receiver preset to the sentinel and checks both the message and what the
// receiver holds afterwards. The reader is a plain function pointer, so it has to be a free
// function with this signature.
template <class E>
void CheckReader(const char* type, const ReadCase& c, Error (*read)(std::string_view, E&)) {
    E v = static_cast<E>(Untouched);
    Error err = read(c.Raw, v);
    EXPECT_EQ(err.Message(), c.Err) << type << " " << c.Name;
    EXPECT_EQ(static_cast<uint32_t>(v), c.Want) << type << " " << c.Name;
}

// Quotes are optional around both names and numbers, and an unnamed number such as 28 is accepted.
// The error shows the text without its quotes.
TEST(EnumJSON, AttributeIdReader) {
    const ReadCase cases[] = {
        {"quoted name", "\"Value\"", 13, ""},
        {"bare name", "AccessLevelEx", 27, ""},
        {"quoted number", "\"28\"", 28, ""},
        {"number", "1", 1, ""},
        {"unknown name", "\"value\"", Untouched, DecimalError("value")},
        {"too big", "4294967296", Untouched, DecimalError("4294967296")},
    };
    for (const auto& c : cases) CheckReader<AttributeId>("AttributeId", c, attribute_id::UnmarshalJSON);
}

// Only eight exact inputs are accepted: the bare digits 0 to 3 and the four names in quotes.
// Nothing is trimmed or converted, so "02", " 1" and a quoted digit all fail. The message repeats
// the raw input, which is why the " 1" row expects two blanks after "json".
TEST(EnumJSON, ApplicationTypeReader) {
    const ReadCase cases[] = {
        {"digit 0", "0", 0, ""},
        {"digit 2", "2", 2, ""},
        {"digit 3", "3", 3, ""},
        {"Server", "\"Server\"", 0, ""},
        {"Client", "\"Client\"", 1, ""},
        {"ClientAndServer", "\"ClientAndServer\"", 2, ""},
        {"DiscoveryServer", "\"DiscoveryServer\"", 3, ""},
        {"digit 4", "4", Untouched, "invalid json 4"},
        {"leading zero", "02", Untouched, "invalid json 02"},
        {"lower case", "\"server\"", Untouched, "invalid json \"server\""},
        {"unquoted name", "Server", Untouched, "invalid json Server"},
        {"quoted digit", "\"2\"", Untouched, "invalid json \"2\""},
        {"blank around", " 1", Untouched, "invalid json  1"},
        {"empty", "", Untouched, "invalid json "},
        {"lone quote", "\"", Untouched, "invalid json \""},
    };
    for (const auto& c : cases) CheckReader<ApplicationType>("ApplicationType", c, application_type::UnmarshalJSON);
}

TEST(EnumJSON, PerformUpdateTypeReaders) {
    // The text form takes the four bare names only, with exact case; numbers and quoted names are
    // refused and repeated in the message as given.
    const ReadCase text[] = {
        {"Insert", "Insert", 1, ""},
        {"Replace", "Replace", 2, ""},
        {"Update", "Update", 3, ""},
        {"Remove", "Remove", 4, ""},
        {"lower case", "remove", Untouched, "invalid token remove"},
        {"number", "3", Untouched, "invalid token 3"},
        {"quoted", "\"Remove\"", Untouched, "invalid token \"Remove\""},
        {"empty", "", Untouched, "invalid token "},
    };
    for (const auto& c : text) CheckReader<PerformUpdateType>("UnmarshalText", c, perform_update_type::UnmarshalText);

    // A complete quoted string goes by the names-only rule of the text form, so "3" in quotes
    // fails as a token. Everything else is read as a decimal number, and 9 passes although it has
    // no name. A lone quote opens and closes nothing, so it falls to the number reader and its
    // error.
    const ReadCase json[] = {
        {"number", "3", 3, ""},
        {"unnamed number", "9", 9, ""},
        {"string", "\"Remove\"", 4, ""},
        {"string of a wrong name", "\"Delete\"", Untouched, "invalid token Delete"},
        {"string of a number", "\"3\"", Untouched, "invalid token 3"},
        {"empty string", "\"\"", Untouched, "invalid token "},
        {"bare name", "Remove", Untouched, DecimalError("Remove")},
        {"open string", "\"Remove", Untouched, DecimalError("\"Remove")},
        {"lone quote", "\"", Untouched, DecimalError("\"")},
        {"empty", "", Untouched, DecimalError("")},
    };
    for (const auto& c : json) CheckReader<PerformUpdateType>("UnmarshalJSON", c, perform_update_type::UnmarshalJSON);
}

// The debug text reaches a Boxed value by argument-dependent lookup of Text, the same
// path that any generic printer takes.
TEST(EnumText, TextIsFoundGenerically) {
    // One value from each printing rule: a bit set that joins names, and an unnamed value that
    // falls back to its decimal number.
    EXPECT_EQ(opc::DebugText(NodeClass{3}), "Object|Variable");
    EXPECT_EQ(opc::DebugText(PerformUpdateType{5}), "5");
    // Goes through the box's own String, the call the codec tests make through the opc::UA
    // pointer, to show that it gives the same text as a direct lookup.
    opc::Boxed<AttributeId> b(AttributeId::Value);
    EXPECT_EQ(b.String(), "Value");
}

}  // namespace
}  // namespace velmora
