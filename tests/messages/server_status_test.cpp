/*
 * Checks the server status records and four small value records against hand-written bytes, sizes,
 * debug texts and error messages. The status records are encoded, decoded back and compared, and
 * their encodings are cut at chosen offsets to see which field the error names. The value records
 * are encoded and written into buffers that are too short, while decoding them must be refused.
 * Expected sizes are written as sums of fixed parts and string lengths, so a change to a record's
 * layout has to be matched here.
 */
#include "messages/tns/server_status.h"

#include <gtest/gtest.h>

#include "checks.h"
#include "sample.h"
#include "types/ua/extension_object.h"

namespace velmora::tns {
namespace {

using namespace checks;

// The string lengths 24, 12, 14, 5 and 2 are used as literal numbers in the size test, and the
// same texts are repeated in kBuildText, so the three must change together.
BuildInfo Build() {
    BuildInfo b;
    b.ProductUri = "urn:example:server/build";
    b.ManufacturerName = "Example Corp";
    b.ProductName = "Example Server";
    b.SoftwareVersion = "1.2.3";
    b.BuildNumber = "42";
    b.BuildDate = kNewYear;
    return b;
}
const std::string kBuildText = "BI{urn:example:server/build Example Corp Example Server 1.2.3 42 2024-01-01T00:00:00Z}";

TEST(ServerStatusRecords, FilledSamplesRoundTripAndFailCleanlyWhenCut) {
    const RoundTripCase samples[] = {
        FilledSample<ServerStatusDataType>(),
        FilledSample<BuildInfo>(),
        FilledSample<ServerDiagnosticsSummaryDataType>(),
    };
    for (const auto& s : samples) CheckRoundTrip(s);
}

TEST(ServerStatusRecords, ErrorWords) {
    // The words end in a colon and a space because they are put in front of an inner error's
    // message; nested records therefore produce chains such as "server status data type: build
    // info: ...". A run of capitals is split letter by letter, which gives "e u information".
    struct Case {
        std::string got, want;
    } cases[] = {
        {ServerStatusDataType::Words(), "server status data type: "},
        {BuildInfo::Words(), "build info: "},
        {ServerDiagnosticsSummaryDataType::Words(), "server diagnostics summary data type: "},
        {Argument::Words(), "argument: "},
        {EnumValueType::Words(), "enum value type: "},
        {EUInformation::Words(), "e u information: "},
        {Range::Words(), "range: "},
        {opc::EnumTraits<ServerState>::Words, "server state: "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ServerState, NamesAndUncheckedValues) {
    // Values 0 to 7 have names and the rest print as Invalid. The number itself must still survive
    // encoding and decoding, so a state this code has no name for is carried through and not
    // rejected.
    struct Case {
        uint32_t value;
        const char* text;
    } cases[] = {
        {0, "Running"},  {1, "Failed"}, {2, "NoConfiguration"},    {3, "Suspended"}, {4, "Shutdown"},
        {5, "Test"},     {6, "CommunicationFault"}, {7, "Unknown"}, {8, "Invalid"},   {0xFFFFFFFF, "Invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto s = static_cast<ServerState>(c.value);
        EXPECT_EQ(String(s), c.text);
        std::vector<uint8_t> b(opc::Size(s));
        ASSERT_EQ(b.size(), 4u);
        ASSERT_TRUE(opc::Encode<ServerState>(b, 0, s));
        // The low byte goes first: 6 is written as 06 00 00 00.
        EXPECT_EQ(b, (std::vector<uint8_t>{uint8_t(c.value), uint8_t(c.value >> 8), uint8_t(c.value >> 16),
                                           uint8_t(c.value >> 24)}));
        ServerState back{};
        auto r = opc::Decode(b, 0, back);
        ASSERT_TRUE(r);
        // The result of a decode is the offset after the value, here 4 because reading began at 0.
        EXPECT_EQ(*r, 4u);
        EXPECT_EQ(static_cast<uint32_t>(back), c.value);
    }
    ServerState s{};
    // Two bytes are half of the four a state needs, so the read must fail with the enum's words in
    // front of the inner uint32 error.
    auto r = opc::Decode(Hex("0800"), 0, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "server state: uint32 unmarshal default binary: short buffer");
    std::vector<uint8_t> small(3);
    auto w = opc::Encode(small, 0, ServerState::Test);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "server state: uint32 marshal default binary: short buffer");
}

TEST(ServerStatusDataType, ExactBytesWithEverythingAbsent) {
    ServerStatusDataType s;
    s.StartTime = kNewYear;
    s.CurrentTime = kNewYearOneAm;
    // 8 is one past the last named state, so this also covers an unnamed value inside a whole
    // record.
    s.State = static_cast<ServerState>(8);
    s.SecondsTillShutdown = 30;
    auto b = Encode(s);
    // Two times and the state take 8 + 8 + 4 = 20 bytes, five absent strings 5 * 4 = 20, the unset
    // build date 8, the seconds 4 and the empty localized text 1, which makes 53.
    EXPECT_EQ(b.size(), 53u);
    EXPECT_EQ(b, Hex(kNewYearHex + kNewYearOneAmHex + "08000000" +
                     "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF 0000000000000000" + "1E000000 00"));
    ServerStatusDataType back;
    DecodeAll(back, b);
    EXPECT_EQ(static_cast<uint32_t>(back.State), 8u);
    // An absent string is written as length -1 (FFFFFFFF) and must come back absent, not as an
    // empty string.
    EXPECT_FALSE(back.BuildInfo.ProductUri.has_value());
    EXPECT_EQ(back.SecondsTillShutdown, 30u);
    EXPECT_EQ(Encode(back), b);
}

TEST(ServerStatusSizes, FixedPartsAndSums) {
    ServerStatusDataType s;
    s.BuildInfo = Build();
    s.ShutdownReason = ua::LocalizedText{"en", "maintenance"};
    // 28 is five 4-byte string lengths plus the 8-byte date; the other numbers are the lengths of
    // the strings in Build(), so the total is 85.
    EXPECT_EQ(s.BuildInfo.SizeDefaultBinary(), 28u + 24 + 12 + 14 + 5 + 2);
    // 24 covers two 8-byte times, the 4-byte state and the 4-byte seconds. The reason adds a mask
    // byte, 4 + 2 for "en" and 4 + 11 for "maintenance". With 85 for the build info the record
    // takes 131 bytes.
    EXPECT_EQ(s.SizeDefaultBinary(), 24 + s.BuildInfo.SizeDefaultBinary() + 1 + 6 + 15);

    ServerDiagnosticsSummaryDataType zero, max;
    // Twelve counters of four bytes make 48 whatever they hold, so the zero and the maximum record
    // must have the same size.
    std::apply([&](const auto&... f) { ((max.*(f.Member) = 0xFFFFFFFF), ...); }, ServerDiagnosticsSummaryDataType::Fields());
    EXPECT_EQ(zero.SizeDefaultBinary(), 48u);
    EXPECT_EQ(max.SizeDefaultBinary(), 48u);
    EXPECT_EQ(Encode(max), std::vector<uint8_t>(48, 0xFF));
}

TEST(ServerDiagnosticsSummaryDataType, CountersInFieldOrder) {
    ServerDiagnosticsSummaryDataType d;
    uint32_t n = 0;
    // Puts the counter's position in both its top and its bottom byte: the first becomes
    // 0x01000001 and the twelfth 0x0C00000C. The position can then be read straight from the
    // encoded bytes.
    std::apply([&](const auto&... f) { ((++n, d.*(f.Member) = 0x01000000 * n + n), ...); },
               ServerDiagnosticsSummaryDataType::Fields());
    // These two checks tie named members to the first and twelfth positions, without going through
    // Fields().
    EXPECT_EQ(d.ServerViewCount, 0x01000001u);
    EXPECT_EQ(d.RejectedRequestsCount, 0x0C00000Cu);
    std::string hex;
    for (int i = 1; i <= 12; ++i) {
        // Eight hex digits and the terminating zero. The pattern reads the same in either byte
        // order, so this test is about the order of the fields.
        char buf[9];
        std::snprintf(buf, sizeof buf, "%02X0000%02X", i, i);
        hex += buf;
    }
    auto b = Encode(d);
    EXPECT_EQ(b, Hex(hex));
    ServerDiagnosticsSummaryDataType back;
    DecodeAll(back, b);
    EXPECT_EQ(back.String(), d.String());
    EXPECT_EQ(d.String(),
              "SDSDT{16777217 33554434 50331651 67108868 83886085 100663302 117440519 134217736 150994953 167772170 "
              "184549387 201326604}");
    EXPECT_EQ(ServerDiagnosticsSummaryDataType{}.String(), "SDSDT{0 0 0 0 0 0 0 0 0 0 0 0}");
}

TEST(ServerStatusText, DebugTexts) {
    // The reason is taken by value, so the const maintenance text is copied per call and can serve
    // several cases.
    auto status = [](ServerState state, uint32_t seconds, ua::LocalizedText reason) {
        ServerStatusDataType s;
        s.StartTime = kNewYear;
        s.CurrentTime = kNewYearOneAm;
        s.State = state;
        s.BuildInfo = Build();
        s.SecondsTillShutdown = seconds;
        s.ShutdownReason = std::move(reason);
        return s.String();
    };
    const ua::LocalizedText maintenance{"en", "maintenance"};
    // The seconds and the reason appear in the text only for Shutdown, although the other cases
    // set them too. Absent strings print as nothing but keep their separators, hence the five
    // spaces before the date in an empty build info.
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"running hides the countdown", status(ServerState::Running, 30, maintenance), "SSDT{Running " + kBuildText + "}"},
        {"suspended hides the countdown", status(ServerState::Suspended, 30, maintenance),
         "SSDT{Suspended " + kBuildText + "}"},
        {"shutdown shows it", status(ServerState::Shutdown, 30, maintenance),
         "SSDT{Shutdown " + kBuildText + " 30 en:maintenance}"},
        {"shutdown with an empty reason", status(ServerState::Shutdown, 30, {}), "SSDT{Shutdown " + kBuildText + " 30 :}"},
        {"unnamed state", status(static_cast<ServerState>(8), 0, {}), "SSDT{Invalid " + kBuildText + "}"},
        {"build info keeps the whole URI", Build().String(), kBuildText},
        {"empty build info", BuildInfo{}.String(), "BI{     0001-01-01T00:00:00Z}"},
        {"empty status", ServerStatusDataType{}.String(), "SSDT{Running BI{     0001-01-01T00:00:00Z}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ServerStatusErrors, ChainsNameEveryLevel) {
    ServerStatusDataType s;
    s.BuildInfo = Build();
    s.ShutdownReason = ua::LocalizedText{"en", "maintenance"};
    auto b = Encode(s);
    // The times fill bytes 0 to 15, the state 16 to 19, and the build info starts at 20. Keeping
    // 12, 18 or 22 bytes therefore stops inside the current time, the state and the first string's
    // length. For the build date, 24 + 85 - 8 + 3 = 104 is one byte before the build info ends at
    // 105.
    auto cut = [&](size_t keep) { return std::vector<uint8_t>(b.begin(), b.begin() + keep); };
    std::vector<uint8_t> reasonCut(b.end() - 22, b.end() - 1);  // the 22-byte localized text, one byte short

    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"inside the current time", DecodeError<ServerStatusDataType>(cut(12)),
         "server status data type: date time unmarshal default binary: short buffer"},
        {"inside the state", DecodeError<ServerStatusDataType>(cut(18)),
         "server status data type: server state: uint32 unmarshal default binary: short buffer"},
        {"inside the product URI's length", DecodeError<ServerStatusDataType>(cut(22)),
         "server status data type: build info: string: int32 unmarshal default binary: short buffer"},
        {"inside the build date", DecodeError<ServerStatusDataType>(cut(24 + s.BuildInfo.SizeDefaultBinary() - 8 + 3)),
         "server status data type: build info: date time unmarshal default binary: short buffer"},
        {"inside the shutdown reason", DecodeError<ServerStatusDataType>(cut(b.size() - 1)),
         "server status data type: " + DecodeError<ua::LocalizedText>(reasonCut)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    // Eleven counters fit in 44 bytes and leave 3 for the twelfth, which needs 4.
    std::vector<uint8_t> small(47);
    auto r = ServerDiagnosticsSummaryDataType{}.MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "server diagnostics summary data type: uint32 marshal default binary: short buffer");
}

TEST(ServerStatusDataType, TravelsAsExtensionObjectBody) {
    // Inside velmora::tns the name testing means the sample namespace, not the one of GoogleTest.
    ServerStatusDataType s = testing::Sample<ServerStatusDataType>();
    auto eo = ua::NewExtensionObjectDefaultBinary("i=864", extension_object_encoding::ByteString, s);
    ASSERT_TRUE(eo.Body.has_value());
    // The body is the bare encoding of the record, so it can be decoded from its first byte
    // without skipping a prefix.
    EXPECT_EQ(*eo.Body, Encode(s));
    ServerStatusDataType back;
    DecodeAll(back, *eo.Body);
    EXPECT_EQ(back.String(), s.String());
}

// The value records are written only; their decoder refuses.
TEST(ValueRecords, ExactBytes) {
    Argument scalar;
    scalar.Name = "x";
    scalar.DataType = "i=11";
    // -1 is written as FFFFFFFF, the same bytes as the length of the absent dimensions list that
    // follows it.
    scalar.ValueRank = -1;

    Argument matrix;
    matrix.Name = "m";
    matrix.DataType = "i=11";
    matrix.ValueRank = 2;
    matrix.ArrayDimensions = std::vector<uint32_t>{2, 3};
    // With no locale the mask byte is 02 and the text follows at once; with both parts, as in
    // "Five" below, it is 03.
    matrix.Description = ua::LocalizedText{std::nullopt, "M"};

    EnumValueType five;
    five.Value = 5;
    five.DisplayName = ua::LocalizedText{"en", "Five"};

    EUInformation celsius;
    celsius.NamespaceUri = "u";
    // 4408652 is 0x0043454C, so the bytes on the wire are 4C 45 43 00.
    celsius.UnitId = 4408652;
    celsius.DisplayName = ua::LocalizedText{std::nullopt, "C"};

    Range range;
    // Low stays 0 and is written first. 100.0 is the double 0x4059000000000000, whose last two
    // bytes on the wire are 59 40.
    range.High = 100;

    struct Case {
        const char* name;
        // A reference to the base type lets one table hold different records; the records are
        // locals of the test and outlive the table.
        const opc::UA& record;
        std::string hex;
    } cases[] = {
        {"argument without dimensions", scalar, "01000000 78  000B  FFFFFFFF  FFFFFFFF  00"},
        {"argument with dimensions", matrix,
         "01000000 6D  000B  02000000  02000000 02000000 03000000  02 01000000 4D"},
        {"enum value", five, "0500000000000000  03 02000000 656E 04000000 46697665  00"},
        {"engineering unit", celsius, "01000000 75  4C454300  02 01000000 43  00"},
        {"range", range, "0000000000000000 0000000000005940"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.record), Hex(c.hex));
    }
    EXPECT_EQ(Range::Size, range.SizeDefaultBinary());
}

TEST(ValueRecords, SizesAndCutBuffers) {
    Argument arg = testing::Sample<Argument>();
    // 12 is the length of the name, the value rank and the length of the dimensions list, four
    // bytes each. The dereferences rely on the sample having filled the optional members.
    EXPECT_EQ(arg.SizeDefaultBinary(), 12 + arg.Name->size() + arg.DataType.SizeDefaultBinary() +
                                           4 * arg.ArrayDimensions->size() + arg.Description.SizeDefaultBinary());
    EnumValueType ev = testing::Sample<EnumValueType>();
    EXPECT_EQ(ev.SizeDefaultBinary(), 8 + ev.DisplayName.SizeDefaultBinary() + ev.Description.SizeDefaultBinary());
    EUInformation eu = testing::Sample<EUInformation>();
    EXPECT_EQ(eu.SizeDefaultBinary(), 8 + eu.NamespaceUri->size() + eu.DisplayName.SizeDefaultBinary() +
                                          eu.Description.SizeDefaultBinary());
    Range range = testing::Sample<Range>();

    struct Case {
        const char* name;
        const opc::UA& record;
        std::string words;
    } cases[] = {
        {"Argument", arg, "argument: "},
        {"EnumValueType", ev, "enum value type: "},
        {"EUInformation", eu, "e u information: "},
        {"Range", range, "range: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = Encode(c.record);
        // Tries each length short of the full one. Which field runs out depends on the length, so
        // only the root cause and the outermost words are checked.
        for (size_t keep = 0; keep < bytes.size(); ++keep) {
            std::vector<uint8_t> small(keep);
            auto r = c.record.MarshalDefaultBinary(small, 0);
            ASSERT_FALSE(r) << keep;
            EXPECT_TRUE(r.error().Is(ShortBuffer())) << keep;
            EXPECT_TRUE(r.error().Message().starts_with(c.words)) << keep << ": " << r.error().Message();
        }
    }
    // The first double fits and leaves 7 bytes for the second.
    std::vector<uint8_t> small(15);
    auto r = range.MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "range: double marshal default binary: short buffer");
}

TEST(ValueRecords, DecoderRefuses) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<opc::UA>()> make;
        std::string text;
    } cases[] = {
        {"Argument", [] { return std::make_unique<Argument>(testing::Sample<Argument>()); }, "argument: no binary decoder"},
        {"EnumValueType", [] { return std::make_unique<EnumValueType>(testing::Sample<EnumValueType>()); },
         "enum value type: no binary decoder"},
        {"EUInformation", [] { return std::make_unique<EUInformation>(testing::Sample<EUInformation>()); },
         "e u information: no binary decoder"},
        {"Range", [] { return std::make_unique<Range>(testing::Sample<Range>()); }, "range: no binary decoder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = c.make();
        // The input is a complete encoding, so the refusal cannot be blamed on missing bytes; the
        // check for ShortBuffer below confirms that.
        auto bytes = Encode(*v);
        auto before = bytes;
        auto r = v->UnmarshalDefaultBinary(bytes, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.text);
        EXPECT_FALSE(r.error().Is(ShortBuffer()));
        EXPECT_EQ(Encode(*v), before) << "a refused decode must leave the record alone";
    }
}

}  // namespace
}  // namespace velmora::tns
