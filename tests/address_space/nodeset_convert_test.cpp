// Converting nodeset records into node records and variants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "address_space/uanodeset_to_variants/uanodeset_to_variants.h"
#include "messages/tns/data_type_definition.h"
#include "types/opc/text.h"

namespace velmora::uanodeset_to_variants {
namespace {

using Bytes = std::vector<uint8_t>;

// A document read the way the loader reads it: defaults filled, aliases replaced.
uanodesetxsd::UANodeSet Load(std::string_view xml) {
    // Unreadable XML is reported as a test failure and gives an empty set instead of stopping the
    // test. Callers that index into the result check its size first where the text varies.
    auto r = uanodesetxsd::Unmarshal(xml);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) return {};
    r->Default();
    // After this step the records hold node ids where the document used alias names, which is what
    // the converters work on.
    r->ReplaceAliases();
    return std::move(*r);
}

// The variant of a Variable whose "Value" element holds `valueXml`.
std::expected<ua::Variant, Error> ValueOf(std::string_view valueXml, std::string_view attrs = "") {
    // The fixture quotes attributes with single quotes, so extra ones passed in `attrs` have to be
    // complete name='value' pairs. With none given, the DataType is the default one.
    auto s = Load("<UANodeSet><UAVariable NodeId='ns=1;i=7' BrowseName='v' " + std::string(attrs) + "><Value>" +
                  std::string(valueXml) + "</Value></UAVariable></UANodeSet>");
    // This turns an empty result into an ordinary error, so that element 0 is not read when the
    // fixture is broken.
    if (s.UAVariable.size() != 1) return std::unexpected(Error::Text("fixture did not read"));
    auto n = NewVariableNode(s.UAVariable[0]);
    if (!n) return std::unexpected(n.error());
    return n->Value;
}

// Blanks are dropped first, so expected bytes can be grouped by field. Text that is not valid hex
// gives no bytes, and a typing mistake then shows up as a mismatch in the comparison.
Bytes Hex(std::string_view s) {
    std::string digits;
    for (char c : s)
        if (c != ' ') digits += c;
    return opc::HexDecode(digits).value_or(Bytes{});
}

// This reduces results of different node types to one Error. Success becomes an empty Error, which
// tests as false.
template <class T>
Error ErrorOf(const std::expected<T, Error>& r) {
    return r ? Error{} : r.error();
}

// Parse returns an error, so false means that the text was read.
ua::Guid GuidOf(std::string_view text) {
    ua::Guid g;
    EXPECT_FALSE(g.Parse(text)) << text;
    return g;
}

TEST(NodesetConvert, ValueElementsBecomeVariants) {
    using ua::Variant;
    // The expected list keeps two elements: a Variant with an unknown child turns into an empty
    // Variant in its place and is not dropped, so later elements keep their positions.
    ua::Variant nested = Variant::Array(std::vector<ua::Variant>{Variant::Scalar(int32_t(1)), Variant{}});
    // Some cases hold a rule. "AQID" and "BAU=" decode to 1, 2, 3 and 4, 5 with the line breaks
    // between them ignored. An empty String or ByteString is present, not null. With both a String
    // and an Int32 given, the Int32 wins although it is written second, because the fixed field
    // order decides and not the document.
    struct Case {
        const char* name;
        std::string xml;
        ua::Variant want;
    } cases[] = {
        {"Boolean", "<Boolean>true</Boolean>", Variant::Scalar(true)},
        {"SByte", "<SByte>-5</SByte>", Variant::Scalar(int8_t(-5))},
        {"Int16", "<Int16>-300</Int16>", Variant::Scalar(int16_t(-300))},
        {"Int32", "<Int32>70000</Int32>", Variant::Scalar(int32_t(70000))},
        {"Int64", "<Int64>-5000000000</Int64>", Variant::Scalar(int64_t(-5000000000))},
        {"Byte", "<Byte>200</Byte>", Variant::Scalar(uint8_t(200))},
        {"UInt16", "<UInt16>65535</UInt16>", Variant::Scalar(uint16_t(65535))},
        {"UInt32", "<UInt32>4000000000</UInt32>", Variant::Scalar(uint32_t(4000000000u))},
        {"UInt64", "<UInt64>18446744073709551615</UInt64>", Variant::Scalar(uint64_t(18446744073709551615u))},
        {"Float", "<Float>1.5</Float>", Variant::Scalar(1.5f)},
        {"Double", "<Double>-2.25e2</Double>", Variant::Scalar(-225.0)},
        {"empty String is present", "<String></String>", Variant::Scalar(opc::String(""))},
        {"String", "<String> a b </String>", Variant::Scalar(opc::String(" a b "))},
        {"ByteString decoded across lines", "<ByteString>AQID\n  BAU=\r\n</ByteString>",
         Variant::Scalar(opc::ByteString(Bytes{1, 2, 3, 4, 5}))},
        {"empty ByteString is present", "<ByteString/>", Variant::Scalar(opc::ByteString(Bytes{}))},
        {"XmlElement", "<XmlElement>abc</XmlElement>", Variant::Scalar(opc::XmlElement{"abc"})},
        {"DateTime", "<DateTime>2026-05-01T00:00:00Z</DateTime>",
         Variant::Scalar(*opc::DateTime::ParseRFC3339("2026-05-01T00:00:00Z"))},
        {"Guid", "<Guid><String>72962B91-FA75-4AE6-8D28-B404DC7DAF63</String></Guid>",
         Variant::Scalar(GuidOf("72962B91-FA75-4AE6-8D28-B404DC7DAF63"))},
        {"NodeId", "<NodeId><Identifier>ns=1;s=x</Identifier></NodeId>", Variant::Scalar(ua::NodeId("ns=1;s=x"))},
        {"ExpandedNodeId", "<ExpandedNodeId><Identifier>nsu=urn:a;i=5</Identifier></ExpandedNodeId>",
         Variant::Scalar(ua::ExpandedNodeId("nsu=urn:a;i=5"))},
        {"StatusCode", "<StatusCode><Code>2147483648</Code></StatusCode>",
         Variant::Scalar(status_code::StatusCode(0x80000000u))},
        {"QualifiedName with an empty name", "<QualifiedName><NamespaceIndex>2</NamespaceIndex></QualifiedName>",
         Variant::Scalar(ua::QualifiedName{2, opc::String("")})},
        {"LocalizedText without locale", "<LocalizedText><Locale></Locale><Text>t</Text></LocalizedText>",
         Variant::Scalar(ua::LocalizedText{std::nullopt, opc::String("t")})},
        {"first element in field order wins", "<String>s</String><Int32>5</Int32>", Variant::Scalar(int32_t(5))},
        {"ListOfBoolean", "<ListOfBoolean><Boolean>1</Boolean><Boolean>false</Boolean></ListOfBoolean>",
         Variant::Array(std::vector<bool>{true, false})},
        {"ListOfByte", "<ListOfByte><Byte>1</Byte><Byte>255</Byte></ListOfByte>",
         Variant::Array(std::vector<uint8_t>{1, 255})},
        {"ListOfUInt16", "<ListOfUInt16><UInt16>7</UInt16></ListOfUInt16>", Variant::Array(std::vector<uint16_t>{7})},
        {"ListOfUInt32", "<ListOfUInt32><UInt32>7</UInt32></ListOfUInt32>", Variant::Array(std::vector<uint32_t>{7})},
        {"ListOfUInt64", "<ListOfUInt64><UInt64>7</UInt64></ListOfUInt64>", Variant::Array(std::vector<uint64_t>{7})},
        {"ListOfSByte", "<ListOfSByte><SByte>-7</SByte></ListOfSByte>", Variant::Array(std::vector<int8_t>{-7})},
        {"ListOfInt16", "<ListOfInt16><Int16>-7</Int16></ListOfInt16>", Variant::Array(std::vector<int16_t>{-7})},
        {"empty ListOfInt32", "<ListOfInt32/>", Variant::Array(std::vector<int32_t>{})},
        {"ListOfInt64", "<ListOfInt64><Int64>-7</Int64></ListOfInt64>", Variant::Array(std::vector<int64_t>{-7})},
        {"ListOfFloat", "<ListOfFloat><Float>0.5</Float></ListOfFloat>", Variant::Array(std::vector<float>{0.5f})},
        {"ListOfDouble", "<ListOfDouble><Double>0.5</Double><Double>2</Double></ListOfDouble>",
         Variant::Array(std::vector<double>{0.5, 2})},
        {"ListOfString", "<ListOfString><String>a</String><String/></ListOfString>",
         Variant::Array(std::vector<opc::String>{"a", ""})},
        {"ListOfByteString", "<ListOfByteString><ByteString>AAE=</ByteString><ByteString/></ListOfByteString>",
         Variant::Array(std::vector<opc::ByteString>{Bytes{0, 1}, Bytes{}})},
        {"ListOfXmlElement", "<ListOfXmlElement><XmlElement>x</XmlElement></ListOfXmlElement>",
         Variant::Array(std::vector<opc::XmlElement>{{"x"}})},
        {"ListOfDateTime", "<ListOfDateTime><DateTime>2000-01-01T00:00:00Z</DateTime></ListOfDateTime>",
         Variant::Array(std::vector<opc::DateTime>{*opc::DateTime::ParseRFC3339("2000-01-01T00:00:00Z")})},
        {"ListOfGuid", "<ListOfGuid><Guid><String>00000001-0002-0003-0405-060708090a0b</String></Guid></ListOfGuid>",
         Variant::Array(std::vector<ua::Guid>{GuidOf("00000001-0002-0003-0405-060708090a0b")})},
        {"ListOfLocalizedText", "<ListOfLocalizedText><LocalizedText><Locale>en</Locale></LocalizedText></ListOfLocalizedText>",
         Variant::Array(std::vector<ua::LocalizedText>{{opc::String("en"), std::nullopt}})},
        {"ListOfQualifiedName",
         "<ListOfQualifiedName><QualifiedName><NamespaceIndex>1</NamespaceIndex><Name>n</Name></QualifiedName></ListOfQualifiedName>",
         Variant::Array(std::vector<ua::QualifiedName>{{1, opc::String("n")}})},
        {"ListOfVariant", "<ListOfVariant><Variant><Int32>1</Int32></Variant><Variant><Other/></Variant></ListOfVariant>",
         nested},
        {"no value element", "<Other>1</Other>", Variant{}},
    };
    for (const Case& c : cases) {
        auto got = ValueOf(c.xml);
        // The lines below dereference the result, so a failed conversion has to end the test here,
        // with the case and the error text.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
        // The mask holds the type and the array bit. Checking it and the length by themselves
        // names a wrong type or size directly, before the comparison of whole values.
        EXPECT_EQ(got->EncodingMask, c.want.EncodingMask) << c.name;
        EXPECT_EQ(got->ArrayLength, c.want.ArrayLength) << c.name;
        EXPECT_TRUE(ua::VariantEqual(*got, c.want)) << c.name << ": got " << got->String() << ", want " << c.want.String();
        // Lists here have one dimension, for which the length is enough. Dimensions may be unset
        // or empty, but must not hold numbers.
        EXPECT_FALSE(got->ArrayDimensions.has_value() && !got->ArrayDimensions->empty()) << c.name;
    }
}

TEST(NodesetConvert, DiagnosticInfoMarksEveryFieldPresent) {
    auto got = ValueOf(
        "<DiagnosticInfo><SymbolicId>1</SymbolicId><NamespaceUri>2</NamespaceUri><Locale>3</Locale>"
        "<LocalizedText>4</LocalizedText><AdditionalInfo>more</AdditionalInfo><InnerStatusCode><Code>2147483648</Code>"
        "</InnerStatusCode><InnerDiagnosticInfo><SymbolicId>9</SymbolicId></InnerDiagnosticInfo></DiagnosticInfo>");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // 25 is the built-in type number of DiagnosticInfo. As the array bit 0x80 is not set, this is
    // a scalar, kept as a list of one that front() reads.
    ASSERT_EQ(got->EncodingMask, 25);
    const ua::DiagnosticInfo& d = got->ValuesOf<ua::DiagnosticInfo>()->front();
    // All seven bits are set, one for each optional field, since the fixture fills every one.
    EXPECT_EQ(d.EncodingMask, 0x7F);
    EXPECT_EQ(d.SymbolicId, 1);
    EXPECT_EQ(d.NamespaceUri, 2);
    EXPECT_EQ(d.Locale, 3);
    EXPECT_EQ(d.LocalizedText, 4);
    // Plain text from the XML is kept as its bytes, without base64 decoding as for a ByteString
    // element.
    EXPECT_EQ(d.AdditionalInfo, opc::ByteString(Bytes{'m', 'o', 'r', 'e'}));
    // 2147483648 in the document is 0x80000000, which needs the full unsigned range.
    EXPECT_EQ(static_cast<uint32_t>(d.InnerStatusCode), 0x80000000u);
    ASSERT_TRUE(d.InnerDiagnosticInfo);
    // The inner record has the same bits except 0x40, which marks a further inner record. There is
    // none, so the nesting ends here.
    EXPECT_EQ(d.InnerDiagnosticInfo->EncodingMask, 0x3F);
    // Only SymbolicId is written in the inner element, yet the other fields count as present with
    // empty or zero values.
    EXPECT_EQ(d.InnerDiagnosticInfo->SymbolicId, 9);
    EXPECT_EQ(d.InnerDiagnosticInfo->AdditionalInfo, opc::ByteString(Bytes{})) << "present also when empty";
}

// Bodies of the four structures, under their binary encoding ids, byte for byte.
TEST(NodesetConvert, ExtensionObjectBodiesAreBinaryUnderTheBinaryEncodingId) {
    // The Argument bytes read in order: length 1 and "N", node id 0/7 in the two-byte form, value
    // rank 1, one dimension of 0, then a text with mask 03 for locale and text. Without a name the
    // length is 0, not the -1 of a null string. "01 01 2c01" is the four-byte form of ns=1;i=300,
    // since 0x012c is 300.
    struct Case {
        const char* name;
        std::string xml;
        // The document names the XML encoding of a structure, but the body is written in binary,
        // so the id has to change with it, as 297 does to 298. Swapping only one of the two would
        // make a client decode the body wrongly.
        std::string typeId;
        // 1 means that a byte string body follows, 0 that there is none.
        uint8_t encoding;
        // A missing body is not the same as one of zero length, hence the optional.
        std::optional<Bytes> body;
    } cases[] = {
        {"Argument",
         "<TypeId><Identifier>i=297</Identifier></TypeId><Body><Argument><Name>N</Name><DataType><Identifier>i=7"
         "</Identifier></DataType><ValueRank>1</ValueRank><ArrayDimensions><UInt32>0</UInt32></ArrayDimensions>"
         "<Description><Locale>en</Locale><Text>d</Text></Description></Argument></Body>",
         "i=298", 1,
         Hex("01000000 4e  0007  01000000  01000000 00000000  03 02000000 656e 01000000 64")},
        {"Argument without dimensions or name",
         "<TypeId><Identifier>i=297</Identifier></TypeId><Body><Argument><DataType><Identifier>ns=1;i=300"
         "</Identifier></DataType><ValueRank>-1</ValueRank><ArrayDimensions/></Argument></Body>",
         "i=298", 1, Hex("00000000  01 01 2c01  ffffffff  00000000  00")},
        {"Range", "<TypeId><Identifier>i=885</Identifier></TypeId><Body><Range><Low>-1</Low><High>2.5</High></Range></Body>",
         "i=886", 1, Hex("000000000000f0bf 0000000000000440")},
        {"EnumValueType",
         "<TypeId><Identifier>i=7616</Identifier></TypeId><Body><EnumValueType><Value>-2</Value><DisplayName>"
         "<Text>Off</Text></DisplayName></EnumValueType></Body>",
         "i=8251", 1, Hex("feffffffffffffff  02 03000000 4f6666  00")},
        {"EUInformation",
         "<TypeId><Identifier>i=888</Identifier></TypeId><Body><EUInformation><UnitId>4408652</UnitId>"
         "<DisplayName><Locale>en</Locale><Text>C</Text></DisplayName></EUInformation></Body>",
         "i=889", 1, Hex("00000000  4c454300  03 02000000 656e 01000000 43  00")},
        {"first body in Argument, Range, EnumValueType, EUInformation order",
         "<TypeId><Identifier>i=885</Identifier></TypeId><Body><EUInformation/><Range><Low>0</Low></Range></Body>",
         "i=886", 1, Hex("0000000000000000 0000000000000000")},
        {"other type ids stay as written",
         "<TypeId><Identifier>ns=1;i=297</Identifier></TypeId><Body><Range/></Body>", "ns=1;i=297", 1,
         Hex("0000000000000000 0000000000000000")},
        {"empty body", "<TypeId><Identifier>i=297</Identifier></TypeId><Body/>", "i=297", 0, std::nullopt},
        {"unknown body", "<TypeId><Identifier>i=15</Identifier></TypeId><Body><Other/></Body>", "i=15", 0, std::nullopt},
    };
    // An empty or unknown body is no failure. The object then keeps the id it was written with, so
    // "i=297" stays "i=297", because no binary body exists for the other id to describe.
    for (const Case& c : cases) {
        auto got = ValueOf("<ExtensionObject>" + c.xml + "</ExtensionObject>");
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
        // 22 is the built-in type number of ExtensionObject.
        ASSERT_EQ(got->EncodingMask, 22) << c.name;
        const ua::ExtensionObject& eo = got->ValuesOf<ua::ExtensionObject>()->front();
        EXPECT_EQ(eo.TypeId.Text, c.typeId) << c.name;
        EXPECT_EQ(eo.Encoding.Value, c.encoding) << c.name;
        EXPECT_EQ(eo.Body, c.body) << c.name << ": " << opc::Text(eo.Body);
    }

    auto list = ValueOf(
        "<ListOfExtensionObject><ExtensionObject><TypeId><Identifier>i=297</Identifier></TypeId><Body><Argument>"
        "<Name>A</Name></Argument></Body></ExtensionObject><ExtensionObject><TypeId><Identifier>i=885</Identifier>"
        "</TypeId><Body><Range/></Body></ExtensionObject></ListOfExtensionObject>");
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    // An array adds the bit 0x80 to the element type: 0x80 plus 22 (0x16) gives 0x96.
    EXPECT_EQ(list->EncodingMask, 0x96);
    EXPECT_EQ(list->ArrayLength, 2);
    // Two different structures stand in one list, so each element must get the id that belongs to
    // its own body.
    const auto& items = *list->ValuesOf<ua::ExtensionObject>();
    EXPECT_EQ(items[0].TypeId.Text, "i=298");
    EXPECT_EQ(items[1].TypeId.Text, "i=886");
}

// Variables and VariableTypes without a "Value" get zero values of their DataType.
TEST(NodesetConvert, MissingValuesAreZerosOfTheDataType) {
    using ua::Variant;
    // The DataType text decides: "i=1" to "i=25" are built-in types with a zero of their own,
    // while "i=26", "i=0", "i=06" and ids of another namespace give an empty ExtensionObject. A
    // value rank of 0 or 1 makes an array, and rank 2 gives an empty Variant.
    struct Case {
        const char* name;
        // The same attributes are put on a Variable and on a VariableType, which must come out
        // alike.
        const char* attrs;
        // Zero for the default type BaseDataType is a Variant that holds an empty Variant, which
        // differs from the bare empty Variant of the rank 2 case.
        ua::Variant want;
        // These are the dimensions as the document states them, not the size of the value. With
        // ArrayDimensions='0' the value has one element, but the list still says 0.
        std::vector<uint32_t> dims;
    } cases[] = {
        {"scalar Double", "DataType='Double'", Variant::Scalar(0.0), {}},
        {"array of three", "DataType='i=11' ValueRank='1' ArrayDimensions='3'", Variant::Array(std::vector<double>(3)), {3}},
        {"dimension 0 gives one", "DataType='i=11' ValueRank='1' ArrayDimensions='0'",
         Variant::Array(std::vector<double>(1)), {0}},
        {"value rank 0 without dimensions", "DataType='i=6' ValueRank='0'", Variant::Array(std::vector<int32_t>(1)), {}},
        {"two dimensions of rank 2 hold no value", "DataType='i=11' ValueRank='2' ArrayDimensions='2,3'", Variant{},
         {2, 3}},
        {"default data type is a Variant", "", Variant::Scalar(Variant{}), {}},
        {"String zero is absent", "DataType='i=12'", Variant::Scalar(opc::String()), {}},
        {"subtype of a built-in", "DataType='Number'", Variant::Scalar(ua::NewExtensionObjectEmpty()), {}},
        {"other namespace", "DataType='ns=1;i=5'", Variant::Scalar(ua::NewExtensionObjectEmpty()), {}},
        {"i=0", "DataType='i=0'", Variant::Scalar(ua::NewExtensionObjectEmpty()), {}},
        {"above 25", "DataType='i=26' ValueRank='1' ArrayDimensions='2'",
         Variant::Array(std::vector<ua::ExtensionObject>(2, ua::NewExtensionObjectEmpty())), {2}},
        {"leading zero is no built-in", "DataType='i=06'", Variant::Scalar(ua::NewExtensionObjectEmpty()), {}},
    };
    // 'Number' leads to 26, just above the last built-in type, and 'Double' to 11. Both names must
    // be resolved before the conversion looks at the number.
    const std::string aliases = "<Aliases><Alias Alias='Double'>i=11</Alias><Alias Alias='Number'>i=26</Alias></Aliases>";
    for (const Case& c : cases) {
        auto s = Load("<UANodeSet>" + aliases + "<UAVariable NodeId='v' BrowseName='v' " + c.attrs +
                      "/><UAVariableType NodeId='t' BrowseName='t' " + c.attrs + "/></UANodeSet>");
        ASSERT_EQ(s.UAVariable.size(), 1u) << c.name;
        auto v = NewVariableNode(s.UAVariable[0]);
        ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Message();
        EXPECT_TRUE(ua::VariantEqual(v->Value, c.want)) << c.name << ": got " << v->Value.String() << ", want "
                                                        << c.want.String();
        // An empty list here means present without entries, so a node without dimensions must not
        // come out with a null list.
        EXPECT_EQ(v->ArrayDimensions, c.dims) << c.name;
        auto t = NewVariableTypeNode(s.UAVariableType[0]);
        ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Message();
        EXPECT_TRUE(ua::VariantEqual(t->Value, c.want)) << c.name << " (type): got " << t->Value.String();
        EXPECT_EQ(t->ArrayDimensions, c.dims) << c.name;
    }

    // The stated DataType plays no part in a value that is given.
    auto s = Load("<UANodeSet><UAVariable NodeId='v' BrowseName='v' DataType='i=12'><Value><Int32>5</Int32></Value>"
                  "</UAVariable></UANodeSet>");
    auto v = NewVariableNode(s.UAVariable[0]);
    ASSERT_TRUE(v.has_value());
    // The Int32 is kept although the node declares String. The conversion neither casts nor
    // refuses it, and the next line shows that the declared type is passed on unchanged as well.
    EXPECT_TRUE(ua::VariantEqual(v->Value, Variant::Scalar(int32_t(5))));
    EXPECT_EQ(v->DataType.Text, "i=12");
}

TEST(NodesetConvert, NodeRecordsOfEveryClass) {
    // One document holds nodes of all eight classes. Some state nearly every attribute and others
    // just an id and a name, so both the copying and the defaults are covered.
    auto s = Load(R"(<UANodeSet>
  <Aliases><Alias Alias="HasComponent">i=47</Alias></Aliases>
  <UAObject NodeId="i=2253" BrowseName="Server" EventNotifier="1" WriteMask="3" UserWriteMask="4" AccessRestrictions="2">
    <DisplayName>Server</DisplayName><DisplayName Locale="de">Zweiter</DisplayName>
    <References>
      <Reference ReferenceType="HasComponent" IsForward="false">i=85</Reference>
      <Reference ReferenceType="i=40">i=2004</Reference>
    </References>
    <RolePermissions><RolePermission Permissions="5">i=15644</RolePermission><RolePermission Permissions="1">i=15656</RolePermission></RolePermissions>
  </UAObject>
  <UAVariable NodeId="ns=1;s=v" BrowseName="1:Temp" DataType="i=11" AccessLevel="259" UserAccessLevel="1" MinimumSamplingInterval="250" Historizing="true">
    <Description Locale="en">d</Description>
  </UAVariable>
  <UAMethod NodeId="m" BrowseName="m"/>
  <UAMethod NodeId="m2" BrowseName="m2" Executable="false" UserExecutable="0"/>
  <UAView NodeId="w" BrowseName="w" ContainsNoLoops="true" EventNotifier="1"/>
  <UAObjectType NodeId="ot" BrowseName="ot" IsAbstract="true"/>
  <UADataType NodeId="dt" BrowseName="dt" IsAbstract="1"><Definition Name="D"><Field Name="f"/></Definition></UADataType>
  <UAReferenceType NodeId="rt" BrowseName="rt" Symmetric="true"><InverseName>ComponentOf</InverseName><InverseName>x</InverseName></UAReferenceType>
  <UAReferenceType NodeId="rt2" BrowseName="rt2"/>
</UANodeSet>)");
    auto o = NewObjectNode(s.UAObject[0]);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_EQ(o->NodeId.Text, "i=2253");
    EXPECT_EQ(o->NodeClass, node_class::NodeClass::Object);
    // A browse name without a prefix belongs to namespace 0, while "1:Temp" further down is split
    // at the colon into index 1 and "Temp".
    EXPECT_EQ(o->BrowseName, (ua::QualifiedName{0, opc::String("Server")}));
    // The first DisplayName is used and the German one is dropped, as a node record has room for
    // one text. A missing Locale gives an absent locale and not an empty one.
    EXPECT_EQ(o->DisplayName, (ua::LocalizedText{std::nullopt, opc::String("Server")}));
    EXPECT_EQ(o->Description, ua::LocalizedText{});
    EXPECT_EQ(o->WriteMask, 3u);
    EXPECT_EQ(o->UserWriteMask, 4u);
    EXPECT_EQ(o->AccessRestrictions, 2);
    EXPECT_EQ(o->EventNotifier, 1);
    ASSERT_TRUE(o->References.has_value());
    ASSERT_EQ(o->References->size(), 2u);
    // The document says "HasComponent" here; the id comes from the alias table.
    EXPECT_EQ((*o->References)[0].ReferenceTypeId.Text, "i=47");
    // The sense is turned round: IsForward="false" becomes IsInverse true. The second reference
    // leaves the attribute out and counts as forward.
    EXPECT_TRUE((*o->References)[0].IsInverse);
    EXPECT_EQ((*o->References)[0].TargetId.Text, "i=85");
    EXPECT_FALSE((*o->References)[1].IsInverse);
    ASSERT_TRUE(o->RolePermissions.has_value());
    ASSERT_EQ(o->RolePermissions->size(), 2u);
    // Permissions keep the order of the document, and each stays paired with its own role.
    EXPECT_EQ((*o->RolePermissions)[1].RoleId.Text, "i=15656");
    EXPECT_EQ((*o->RolePermissions)[1].Permissions, 1u);
    // The fixture gives no permissions for the user. The list must still be there, empty, and not
    // null.
    ASSERT_TRUE(o->UserRolePermissions.has_value());
    EXPECT_TRUE(o->UserRolePermissions->empty());

    auto v = NewVariableNode(s.UAVariable[0]);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->NodeClass, node_class::NodeClass::Variable);
    EXPECT_EQ(v->BrowseName, (ua::QualifiedName{1, opc::String("Temp")}));
    EXPECT_EQ(v->Description, (ua::LocalizedText{opc::String("en"), opc::String("d")}));
    EXPECT_EQ(v->DisplayName, ua::LocalizedText{});
    // No ValueRank is written for this Variable, and -1, the mark of a scalar, is the default.
    EXPECT_EQ(v->ValueRank, -1);
    // 259 is 0x103, which does not fit the one byte of AccessLevel. Cutting it to the low byte
    // leaves 3, that is, readable and writable.
    EXPECT_EQ(v->AccessLevel, 3) << "the low byte of 259";
    EXPECT_EQ(v->UserAccessLevel, 1);
    EXPECT_EQ(v->MinimumSamplingInterval, 250);
    EXPECT_TRUE(v->Historizing);
    // The bits above the low byte are not carried over to the extended field, which stays 0.
    EXPECT_EQ(v->AccessLevelEx, 0u);
    ASSERT_TRUE(v->References.has_value());
    // A node without references gets an empty list, so a reader can walk it without asking whether
    // it is there.
    EXPECT_TRUE(v->References->empty());
    EXPECT_TRUE(v->ArrayDimensions.has_value() && v->ArrayDimensions->empty());

    auto m = NewMethodNode(s.UAMethod[0]);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->NodeClass, node_class::NodeClass::Method);
    EXPECT_TRUE(m->Executable);
    // The method states nothing about execution. Executable then defaults to true, but
    // UserExecutable comes out false.
    EXPECT_FALSE(m->UserExecutable) << "no Call is served";
    auto m2 = NewMethodNode(s.UAMethod[1]);
    ASSERT_TRUE(m2.has_value());
    // A written false has to win over the default of true that the first method showed.
    EXPECT_FALSE(m2->Executable);
    EXPECT_FALSE(m2->UserExecutable);

    auto w = NewViewNode(s.UAView[0]);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->NodeClass, node_class::NodeClass::View);
    EXPECT_TRUE(w->ContainsNoLoops);
    EXPECT_EQ(w->EventNotifier, 1);

    auto ot = NewObjectTypeNode(s.UAObjectType[0]);
    ASSERT_TRUE(ot.has_value());
    EXPECT_EQ(ot->NodeClass, node_class::NodeClass::ObjectType);
    EXPECT_TRUE(ot->IsAbstract);

    auto dt = NewDataTypeNode(s.UADataType[0]);
    ASSERT_TRUE(dt.has_value());
    EXPECT_EQ(dt->NodeClass, node_class::NodeClass::DataType);
    EXPECT_TRUE(dt->IsAbstract);
    // The single field has a name but no Value, which makes this a structure. An enumeration would
    // need the numbers.
    EXPECT_EQ(dt->DataTypeDefinition.TypeId.String(), tns::StructureDefinitionEncodingId) << "a structure's definition";

    auto rt = NewReferenceTypeNode(s.UAReferenceType[0]);
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ(rt->NodeClass, node_class::NodeClass::ReferenceType);
    EXPECT_TRUE(rt->Symmetric);
    EXPECT_FALSE(rt->IsAbstract);
    // As with display names, the first InverseName is taken and the second, "x", is dropped.
    EXPECT_EQ(rt->InverseName, (ua::LocalizedText{std::nullopt, opc::String("ComponentOf")}));
    auto rt2 = NewReferenceTypeNode(s.UAReferenceType[1]);
    ASSERT_TRUE(rt2.has_value());
    // An InverseName that is not given is an empty text and no error.
    EXPECT_EQ(rt2->InverseName, ua::LocalizedText{});
}

// Every way a node's conversion fails, and how the error reads.
// The Definition element becomes what a client decodes the type's values by.
TEST(NodesetConvert, DefinitionsBecomeStructureAndEnumDefinitions) {
    // The four types cover one outcome each: a structure with an optional field, a union, an
    // enumeration and no definition at all. Only the first names a base type, through an inverse
    // "i=45" reference, the HasSubtype type.
    auto s = Load(R"(<UANodeSet>
  <UADataType NodeId="ns=1;i=10" BrowseName="1:S">
    <References>
      <Reference ReferenceType="i=45" IsForward="false">i=22</Reference>
    </References>
    <Definition Name="S">
      <Field Name="A" DataType="i=11"><Description>first</Description></Field>
      <Field Name="B" DataType="i=12" ValueRank="1" ArrayDimensions="4" MaxStringLength="8" IsOptional="true"/>
      <Field Name="C"/>
    </Definition>
  </UADataType>
  <UADataType NodeId="ns=1;i=20" BrowseName="1:U"><Definition Name="U" IsUnion="true"><Field Name="X" DataType="i=6"/></Definition></UADataType>
  <UADataType NodeId="ns=1;i=30" BrowseName="1:E">
    <Definition Name="E"><Field Name="Off" Value="0"/><Field Name="On" Value="7"><DisplayName Locale="en">Switched on</DisplayName></Field></Definition>
  </UADataType>
  <UADataType NodeId="ns=1;i=40" BrowseName="1:N"/>
</UANodeSet>)");
    // The helper below indexes this list from 0 to 3 without a check of its own.
    ASSERT_EQ(s.UADataType.size(), 4u);
    // The map leads from the id of a data type to that of its binary encoding. Only the first type
    // has an entry.
    const BinaryEncodings encodings = {{"ns=1;i=10", "ns=1;i=11"}};
    // A failed conversion is reported and answered with an empty object, so the checks after it
    // fail in their turn and do not dereference an error.
    auto node = [&](size_t i) {
        auto dt = NewDataTypeNodeWith(s.UADataType[i], &encodings);
        EXPECT_TRUE(dt.has_value()) << i;
        return dt ? dt->DataTypeDefinition : ua::ExtensionObject{};
    };
    // The body is decoded again and not compared as bytes, so the fields can be checked by name.
    // Body is tested first because an object without one has nothing to decode; the default
    // definition is returned then.
    auto structure = [](const ua::ExtensionObject& eo) {
        tns::StructureDefinition d;
        EXPECT_EQ(eo.TypeId.String(), tns::StructureDefinitionEncodingId);
        EXPECT_TRUE(eo.Body && d.UnmarshalDefaultBinary(*eo.Body, 0).has_value());
        return d;
    };
    const tns::StructureDefinition st = structure(node(0));
    EXPECT_EQ(st.DefaultEncodingId.Text, "ns=1;i=11") << "its binary encoding";
    // The base type is the target of the inverse HasSubtype reference; the Definition element
    // itself does not name it.
    EXPECT_EQ(st.BaseDataType.Text, "i=22");
    // One optional field, here B, is enough to change the kind of the whole structure. A client
    // needs to know, because such values start with a mask of the fields present.
    EXPECT_EQ(st.StructureType, tns::StructureTypeStructureWithOptionalFields);
    // The pointer-like test comes first, so size() is not called on a null list, and the assert
    // protects the three indexes used below.
    ASSERT_TRUE(st.FieldList && st.FieldList->size() == 3u);
    const auto& f = *st.FieldList;
    EXPECT_EQ(f[0].Name, opc::String("A"));
    EXPECT_EQ(f[0].DataType.Text, "i=11");
    // Field A has no ValueRank, and as with a Variable the default is -1 for a scalar.
    EXPECT_EQ(f[0].ValueRank, -1);
    EXPECT_EQ(f[0].Description.Text, opc::String("first"));
    // The text "4" turns into a list with one number, just as ArrayDimensions does on a node.
    EXPECT_EQ(f[1].ArrayDimensions, (opc::List<uint32_t>{{4}}));
    EXPECT_EQ(f[1].ValueRank, 1);
    EXPECT_EQ(f[1].MaxStringLength, 8u);
    EXPECT_TRUE(f[1].IsOptional);
    EXPECT_EQ(f[2].DataType.Text, "i=24") << "a field without a type is BaseDataType";

    // IsUnion alone decides this; the field X has nothing special about it.
    EXPECT_EQ(structure(node(1)).StructureType, tns::StructureTypeUnion);

    const ua::ExtensionObject e = node(2);
    // Both fields give a Value, 0 included, and that sets this type apart from the structures
    // above. It names no base type that could decide it.
    EXPECT_EQ(e.TypeId.String(), tns::EnumDefinitionEncodingId);
    tns::EnumDefinition en;
    ASSERT_TRUE(e.Body && en.UnmarshalDefaultBinary(*e.Body, 0).has_value());
    ASSERT_TRUE(en.FieldList && en.FieldList->size() == 2u);
    // The number comes from the document and not from the position, which would be 1.
    EXPECT_EQ((*en.FieldList)[1].Value, 7);
    EXPECT_EQ((*en.FieldList)[1].Name, opc::String("On"));
    EXPECT_EQ((*en.FieldList)[1].DisplayName.Text, opc::String("Switched on"));
    EXPECT_EQ((*en.FieldList)[0].DisplayName.Text, opc::String("Off")) << "the name stands in for a display name";

    // A data type without a Definition still converts. The attribute is left as an empty object.
    EXPECT_EQ(node(3), ua::ExtensionObject{}) << "no Definition, no value";
}

TEST(NodesetConvert, FailuresEndTheNodesConversion) {
    // The texts follow two patterns. Errors in a value begin with "node" and the node id, while a
    // bad browse name prefix or dimension begins with the number that failed. The limits are those
    // of the target types: 65536 is one too many for 16 bits and 4294967296 for 32. Blanks are not
    // trimmed, and "1," has a second, empty piece that is refused.
    struct Case {
        const char* name;
        std::string node;
        std::string error;  // the whole text when `exact`, else its start
        // Cases that are not exact compare the start alone, which leaves the wording after it
        // open.
        bool exact;
    } cases[] = {
        {"browse name prefix", "<UAObject NodeId='o' BrowseName='x:Name'/>", "invalid decimal number \"x\"", false},
        {"browse name prefix out of range", "<UAVariable NodeId='v' BrowseName='65536:Name'/>", "decimal number \"65536\" out of range", false},
        {"dimension with a blank", "<UAVariable NodeId='v' BrowseName='v' ArrayDimensions='2, 3'/>",
         "invalid decimal number \" 3\"", true},
        {"dimension out of range", "<UAVariableType NodeId='t' BrowseName='t' ArrayDimensions='4294967296'/>",
         "decimal number \"4294967296\" out of range", true},
        {"empty dimension piece", "<UAVariable NodeId='v' BrowseName='v' ArrayDimensions='1,'/>",
         "invalid decimal number \"\"", true},
        {"guid", "<UAVariable NodeId='ns=1;i=7' BrowseName='v'><Value><Guid><String>not-a-guid</String></Guid></Value></UAVariable>",
         "node ns=1;i=7: guid \"not-a-guid\": ", false},
        {"short guid", "<UAVariable NodeId='g' BrowseName='v'><Value><Guid><String>0102</String></Guid></Value></UAVariable>",
         "node g: guid \"0102\": guid text too short", false},
        {"guid in a list", "<UAVariableType NodeId='t' BrowseName='t'><Value><ListOfGuid><Guid><String>zz</String></Guid></ListOfGuid></Value></UAVariableType>",
         "node t: guid \"zz\": ", false},
        {"byte string", "<UAVariable NodeId='b' BrowseName='v'><Value><ByteString>AQ*D</ByteString></Value></UAVariable>",
         "node b: byte string: illegal base64 data at input byte 2", true},
        {"byte string in a list", "<UAVariable NodeId='b' BrowseName='v'><Value><ListOfByteString><ByteString>AQI</ByteString></ListOfByteString></Value></UAVariable>",
         "node b: byte string: illegal base64 data", false},
        {"argument data type",
         "<UAVariable NodeId='i=11492' BrowseName='InputArguments'><Value><ListOfExtensionObject><ExtensionObject><TypeId>"
         "<Identifier>i=297</Identifier></TypeId><Body><Argument><Name>a</Name><DataType><Identifier>i=x</Identifier>"
         "</DataType></Argument></Body></ExtensionObject></ListOfExtensionObject></Value></UAVariable>",
         "node i=11492: argument: ", false},
        {"inside a list of variants",
         "<UAVariable NodeId='n' BrowseName='v'><Value><ListOfVariant><Variant><Guid><String>q</String></Guid></Variant>"
         "</ListOfVariant></Value></UAVariable>",
         "node n: guid \"q\": ", false},
    };
    for (const Case& c : cases) {
        auto s = Load("<UANodeSet>" + c.node + "</UANodeSet>");
        // Each fixture holds one node, so just one of the three branches below runs. If none did,
        // the Error would stay empty and the assert after them would fail.
        Error err;
        if (!s.UAObject.empty()) err = ErrorOf(NewObjectNode(s.UAObject[0]));
        if (!s.UAVariable.empty()) err = ErrorOf(NewVariableNode(s.UAVariable[0]));
        if (!s.UAVariableType.empty()) err = ErrorOf(NewVariableTypeNode(s.UAVariableType[0]));
        // An Error tests as true when it holds a failure, so a conversion that wrongly succeeds
        // stops here with the name of the case.
        ASSERT_TRUE(err) << c.name;
        std::string msg = err.Message();
        if (c.exact) {
            EXPECT_EQ(msg, c.error) << c.name;
        } else {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // test for a prefix. The message must begin with the expected text, not just contain
            // it.
            EXPECT_EQ(msg.rfind(c.error, 0), 0u) << c.name << ": " << msg;
        }
    }
}

}  // namespace
}  // namespace velmora::uanodeset_to_variants
