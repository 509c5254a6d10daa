// Reading nodeset documents into records: the mapping rules, the strict reader, the
// schema defaults, alias replacement and the log texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "address_space/uanodesetxsd/uanodesetxsd.h"

namespace velmora::uanodesetxsd {
namespace {

// Small literal documents go through Unmarshal, and the tests check either the records it builds
// or the error text it gives. The reading tests look at the records straight away, so a missing
// attribute still shows as unset, empty or zero. Tests of schema defaults, aliases and log texts
// first call Default on the set, and the alias test calls ReplaceAliases after it. No state is
// shared between tests, so each can be changed alone.
std::expected<UANodeSet, Error> Read(std::string_view xml) { return Unmarshal(xml); }

// A refused document is reported but does not end the test: the caller gets an empty set. Assert a
// list's size before indexing into it, as the reading tests do.
UANodeSet ReadOk(std::string_view xml) {
    auto r = Read(xml);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r.value_or(UANodeSet{});
}

TEST(NodesetXml, MapsAttributesElementsAndTextsByLocalName) {
    // Prefixes are mixed on purpose: the root and the object carry ua:, NodeId carries other:,
    // which is declared later in the same tag, and the remaining names have none. All must land in
    // the same fields as unprefixed names. The attribute Unknown and the element NotAField match
    // no field and must be passed over without an error.
    UANodeSet s = ReadOk(R"(<?xml version="1.0" encoding="utf-8"?>
<ua:UANodeSet xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:ua="urn:x" xmlns="urn:default"
    LastModified="2024-01-30T10:20:30Z">
  <NamespaceUris><Uri>urn:a</Uri><Uri>urn:b</Uri></NamespaceUris>
  <Models><Model ModelUri="urn:m" Version="1.05" AccessRestrictions="3"><RequiredModel ModelUri="urn:r"/></Model></Models>
  <ua:UAObject other:NodeId="i=85" xmlns:other="urn:o" BrowseName="Objects" WriteMask=" 7 " Unknown="x" SymbolicName="ObjectsFolder">
    <DisplayName Locale="en">Objects</DisplayName>
    <DisplayName>Second</DisplayName>
    <Category>  spaced text  </Category>
    <NotAField><DisplayName>skipped with its content</DisplayName></NotAField>
    <References>
      <Reference ReferenceType="i=40">i=61</Reference>
      <ua:Reference ReferenceType="i=35" IsForward="false">i=84</ua:Reference>
    </References>
    <RolePermissions><RolePermission Permissions="4">i=15644</RolePermission></RolePermissions>
    <Extensions><Extension><a x="1">t</a><b/></Extension></Extensions>
  </ua:UAObject>
</ua:UANodeSet>)");
    // Namespace declarations are kept as data too: xmlns:xsi goes to XSI and the default xmlns to
    // XMLNS.
    EXPECT_EQ(s.XSI, "http://www.w3.org/2001/XMLSchema-instance");
    EXPECT_EQ(s.XMLNS, "urn:default");
    EXPECT_EQ(s.LastModified, *opc::DateTime::ParseRFC3339("2024-01-30T10:20:30Z"));
    ASSERT_EQ(s.NamespaceUris.Uri.size(), 2u);
    EXPECT_EQ(s.NamespaceUris.Uri[1], "urn:b");
    ASSERT_EQ(s.Models.Model.size(), 1u);
    EXPECT_EQ(s.Models.Model[0].AccessRestrictions, 3);
    ASSERT_EQ(s.Models.Model[0].RequiredModel.size(), 1u);
    EXPECT_EQ(s.Models.Model[0].RequiredModel[0].ModelUri, "urn:r");

    ASSERT_EQ(s.UAObject.size(), 1u);
    const UAObject& o = s.UAObject[0];
    EXPECT_EQ(o.NodeId, "i=85");
    // Numbers are trimmed before they are parsed, so " 7 " reads as 7, while text such as Category
    // below keeps its spaces.
    EXPECT_EQ(o.WriteMask, 7u);
    EXPECT_EQ(o.SymbolicName, "ObjectsFolder");
    // Two, not three: the DisplayName inside NotAField is skipped with its parent and must not
    // leak into the object.
    ASSERT_EQ(o.DisplayName.size(), 2u);
    EXPECT_EQ(o.DisplayName[0].Locale, "en");
    EXPECT_EQ(o.DisplayName[0].Text, "Objects");
    EXPECT_EQ(o.Category, "  spaced text  ");
    ASSERT_EQ(o.References.Reference.size(), 2u);
    EXPECT_EQ(o.References.Reference[0].NodeId, "i=61");
    // Reading keeps "not written" apart from "written as false". Default relies on this to fill
    // only what is missing.
    EXPECT_FALSE(o.References.Reference[0].IsForward.has_value());
    EXPECT_EQ(o.References.Reference[1].IsForward, false);
    ASSERT_EQ(o.RolePermissions.RolePermission.size(), 1u);
    EXPECT_EQ(o.RolePermissions.RolePermission[0].NodeId, "i=15644");
    EXPECT_EQ(o.RolePermissions.RolePermission[0].Permissions, 4u);
    ASSERT_EQ(o.Extensions.Extension.size(), 1u);
    // An extension keeps its content as raw markup, with attributes and the short form of the
    // empty element intact.
    EXPECT_EQ(o.Extensions.Extension[0].InnerXML, R"(<a x="1">t</a><b/>)");
    EXPECT_FALSE(o.ReleaseStatus.has_value());
    EXPECT_FALSE(o.EventNotifier.has_value());
}

TEST(NodesetXml, KeepsEachClassInDocumentOrderWhateverTheInterleaving) {
    // The root is called Other and is still accepted, so the name of the document element is not
    // checked. The classes are interleaved to show that each list keeps its own order of
    // appearance.
    UANodeSet s = ReadOk(R"(<Other>
  <UAVariable NodeId="v1" BrowseName="V1"/>
  <UAObject NodeId="o1" BrowseName="O1"/>
  <UAVariable NodeId="v2" BrowseName="V2"/>
  <UAMethod NodeId="m1" BrowseName="M1"/>
  <UAView NodeId="w1" BrowseName="W1"/>
  <UAObjectType NodeId="ot1" BrowseName="OT1"/>
  <UAVariableType NodeId="vt1" BrowseName="VT1"/>
  <UADataType NodeId="dt1" BrowseName="DT1"/>
  <UAReferenceType NodeId="rt1" BrowseName="RT1"/>
  <UAObject NodeId="o2" BrowseName="O2"/>
</Other>)");
    ASSERT_EQ(s.UAVariable.size(), 2u);
    EXPECT_EQ(s.UAVariable[0].NodeId, "v1");
    EXPECT_EQ(s.UAVariable[1].NodeId, "v2");
    ASSERT_EQ(s.UAObject.size(), 2u);
    EXPECT_EQ(s.UAObject[1].NodeId, "o2");
    // Two variables, two objects and one node of each of the six other classes make 10.
    EXPECT_EQ(s.NodeLength(), 10u);
}

TEST(NodesetXml, ReadsValueElementsIntoTheVariantFields) {
    // One Value carries many kinds of element at once, so that a single document covers them; each
    // fills its own field and none displaces another.
    UANodeSet s = ReadOk(R"(<UANodeSet>
  <UAVariable NodeId="i=1" BrowseName="a">
    <Value>
      <uax:Int32 xmlns:uax="urn:t">-5</uax:Int32>
      <String> kept as written </String>
      <ListOfBoolean><Boolean>true</Boolean><Boolean>0</Boolean><Boolean>T</Boolean></ListOfBoolean>
      <ListOfXmlElement><XmlElement>text<child/>more</XmlElement></ListOfXmlElement>
      <ListOfVariant><Variant><Double>2.5</Double></Variant><Variant><Unknown/></Variant></ListOfVariant>
      <ExtensionObject><TypeId><Identifier>i=297</Identifier></TypeId>
        <Body><Argument><Name>N</Name><DataType><Identifier>i=7</Identifier></DataType>
          <ArrayDimensions><UInt32>2</UInt32><UInt32>3</UInt32></ArrayDimensions></Argument></Body></ExtensionObject>
      <DiagnosticInfo><SymbolicId>1</SymbolicId><InnerDiagnosticInfo><Locale>4</Locale></InnerDiagnosticInfo></DiagnosticInfo>
    </Value>
  </UAVariable>
</UANodeSet>)");
    ASSERT_EQ(s.UAVariable.size(), 1u);
    ASSERT_TRUE(s.UAVariable[0].Value.has_value());
    const opcuatypesxsd::Variant& v = *s.UAVariable[0].Value;
    EXPECT_EQ(v.Int32, -5);
    EXPECT_EQ(v.String, " kept as written ");
    ASSERT_TRUE(v.ListOfBoolean);
    // "0" reads as false and a capital "T" as true, so more than the words true and false are
    // accepted.
    EXPECT_EQ(v.ListOfBoolean->Boolean, (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(v.ListOfXMLElement);
    // Here only the character data directly inside the element survives: "text" and "more" are
    // joined and the child tag is dropped. An Extension, by contrast, keeps its markup.
    EXPECT_EQ(v.ListOfXMLElement->XmlElement, std::vector<std::string>{"textmore"});
    ASSERT_TRUE(v.ListOfVariant);
    ASSERT_EQ(v.ListOfVariant->Variant.size(), 2u);
    EXPECT_EQ(v.ListOfVariant->Variant[0].Double, 2.5);
    // A Variant with only an unknown element still takes its place in the list, with no field set,
    // so later entries keep their positions.
    EXPECT_FALSE(v.ListOfVariant->Variant[1].Double.has_value());
    ASSERT_TRUE(v.ExtensionObject && v.ExtensionObject->Body.Argument);
    // The reader keeps the type id as the document has it and does not map it to another encoding.
    EXPECT_EQ(v.ExtensionObject->TypeId.Identifier, "i=297");
    EXPECT_EQ(v.ExtensionObject->Body.Argument->ArrayDimensions.UInt32, (std::vector<uint32_t>{2, 3}));
    // The nested DiagnosticInfo is optional at each level, so both levels are checked before they
    // are dereferenced.
    ASSERT_TRUE(v.DiagnosticInfo && v.DiagnosticInfo->InnerDiagnosticInfo);
    EXPECT_EQ(v.DiagnosticInfo->InnerDiagnosticInfo->Locale, 4);
}

TEST(NodesetXml, ReadsNumbersAndBooleansByTheMappingRules) {
    // An empty attribute is legal and reads as zero or false. ValueRank="" therefore gives 0,
    // which differs from the -1 that Default gives to a missing one.
    UANodeSet s = ReadOk(R"(<UANodeSet>
  <UAVariable NodeId="a" BrowseName="a" ValueRank="" AccessLevel=" 259 " Historizing="True" MinimumSamplingInterval="-1.5e3"/>
  <UAVariable NodeId="b" BrowseName="b" ValueRank="+2" Historizing="" WriteMask=""/>
  <UAView NodeId="w" BrowseName="w" ContainsNoLoops="t"/>
</UANodeSet>)");
    ASSERT_EQ(s.UAVariable.size(), 2u);
    EXPECT_EQ(s.UAVariable[0].ValueRank, 0);
    // 259 does not fit in a byte, so this also shows that AccessLevel is read into a wider field.
    EXPECT_EQ(s.UAVariable[0].AccessLevel, 259u);
    EXPECT_TRUE(s.UAVariable[0].Historizing);
    EXPECT_EQ(s.UAVariable[0].MinimumSamplingInterval, -1500.0);
    EXPECT_EQ(s.UAVariable[1].ValueRank, 2);
    EXPECT_FALSE(s.UAVariable[1].Historizing);
    EXPECT_EQ(s.UAVariable[1].WriteMask, 0u);
    ASSERT_EQ(s.UAView.size(), 1u);
    EXPECT_TRUE(s.UAView[0].ContainsNoLoops);
    // A view's EventNotifier reads 0 when missing, even before Default, whereas an object's stays
    // unset.
    EXPECT_EQ(s.UAView[0].EventNotifier, 0);
}

// Documents that the reader must refuse, and a part of the error each one gives.
TEST(NodesetXml, RefusesWhatIsNotStrictWellFormedInput) {
    // Entities declared in the document are refused wherever they are used, in content or in an
    // attribute, and an undeclared one gives a different message. The range cases sit beyond the
    // limit of their field: 65536 for 16 bits, 256 for a byte, and 40000 for a signed Int16, which
    // ends at 32767.
    struct Case {
        const char* name;
        // A std::string, because the UTF-16 inputs contain zero bytes. They are built with
        // explicit lengths, 10 and 8, as a plain C string would end at the first zero.
        std::string xml;
        const char* error;
    } cases[] = {
        {"empty", "", "no element found"},
        {"unclosed", "<UANodeSet><UAObject NodeId='a'>", "no element found"},
        {"mismatched tags", "<UANodeSet><UAObject></UAView></UANodeSet>", "mismatched tag"},
        {"latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><UANodeSet/>", "only UTF-8"},
        {"ascii declared", "<?xml version='1.0' encoding='US-ASCII'?><UANodeSet/>", "only UTF-8"},
        {"utf-16 with a byte order mark", std::string("\xFF\xFE<\0U\0/\0>\0", 10), "only UTF-8"},
        {"utf-16 big-endian without one", std::string("\0<\0U\0/\0>", 8), "only UTF-8"},
        {"declared entity in content",
         "<!DOCTYPE UANodeSet [<!ENTITY e 'expanded'>]><UANodeSet><UAObject NodeId='a'><Category>&e;</Category>"
         "</UAObject></UANodeSet>",
         "entity reference &e; not allowed"},
        {"declared entity in an attribute",
         "<!DOCTYPE UANodeSet [<!ENTITY e 'i=85'>]><UANodeSet><UAObject NodeId='&e;'/></UANodeSet>",
         "entity reference &e; not allowed"},
        {"external entity",
         "<!DOCTYPE UANodeSet [<!ENTITY ext SYSTEM 'file:///etc/passwd'>]><UANodeSet><UAObject NodeId='a'>"
         "<Category>&ext;</Category></UAObject></UANodeSet>",
         "entity reference &ext; not allowed"},
        {"undeclared entity", "<UANodeSet><UAObject NodeId='a'><Category>&nope;</Category></UAObject></UANodeSet>",
         "undefined entity"},
        {"not a number", "<UANodeSet><UAObject NodeId='a' WriteMask='12x'/></UANodeSet>",
         "attribute \"WriteMask\" of \"UAObject\": invalid number \"12x\""},
        {"negative unsigned", "<UANodeSet><UAObject NodeId='a' WriteMask='-1'/></UANodeSet>", "invalid number"},
        {"out of range", "<UANodeSet><UAObject NodeId='a' AccessRestrictions='65536'/></UANodeSet>",
         "number \"65536\" out of range"},
        {"byte out of range", "<UANodeSet><UAObject NodeId='a' EventNotifier='256'/></UANodeSet>", "out of range"},
        {"bad boolean", "<UANodeSet><UAReferenceType NodeId='a' Symmetric='yes'/></UANodeSet>", "invalid boolean \"yes\""},
        {"bad time", "<UANodeSet LastModified='yesterday'/>", "attribute \"LastModified\""},
        {"bad number in a value",
         "<UANodeSet><UAVariable NodeId='a'><Value><Int16>40000</Int16></Value></UAVariable></UANodeSet>",
         "line 1: element \"Int16\": number \"40000\" out of range"},
        {"bad float in a value", "<UANodeSet><UAVariable NodeId='a'><Value><Double>1.0.0</Double></Value></UAVariable></UANodeSet>",
         "invalid number"},
    };
    for (const Case& c : cases) {
        auto r = Read(c.xml);
        // The test must stop here on success, since error() may only be read when there is no
        // value.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
        // rfind with position 0 matches only at the very start, so this checks the prefix that
        // each message must carry.
        EXPECT_EQ(r.error().Message().rfind("xml: ", 0), 0u) << c.name << ": " << r.error().Message();
    }
}

TEST(NodesetXml, SkipsPrologAndDoctypeAndReadsNothingAfterTheDocumentElement) {
    // Reading ends with the end tag of the document element, so whatever follows is never parsed,
    // not even broken markup. A declared entity does no harm as long as nothing refers to it.
    struct Case {
        const char* name;
        const char* xml;
    } cases[] = {
        {"doctype with an unused entity, comments and instructions",
         "<?xml version='1.0' encoding='UTF-8'?><!-- c --><?pi x?><!DOCTYPE UANodeSet [<!ENTITY e 'x'>]>"
         "<UANodeSet><UAObject NodeId='a' BrowseName='&amp;&#65;'/></UANodeSet>"},
        {"garbage after the end tag", "<UANodeSet><UAObject NodeId='a' BrowseName='&amp;&#65;'/></UANodeSet><<<&bad;"},
        {"second document element", "<UANodeSet><UAObject NodeId='a' BrowseName='&amp;&#65;'/></UANodeSet><UANodeSet/>"},
        {"utf-8 byte order mark", "\xEF\xBB\xBF<UANodeSet><UAObject NodeId='a' BrowseName='&amp;&#65;'/></UANodeSet>"},
    };
    for (const Case& c : cases) {
        auto r = Read(c.xml);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
        // Exactly one object in each case: a second document element must add nothing.
        ASSERT_EQ(r->UAObject.size(), 1u) << c.name;
        // Predefined entities and character references are still expanded, unlike declared ones:
        // &amp; gives "&" and &#65; gives "A".
        EXPECT_EQ(r->UAObject[0].BrowseName, "&A") << c.name;
    }
}

TEST(NodesetXml, AppliesNoAttributeDefaultsOfADoctype) {
    // An XML parser may supply attribute values from an ATTLIST. Here they must not reach the
    // record: WriteMask stays 0 instead of 7 and NodeId stays empty. The entity inside the unused
    // default must not cause a refusal either.
    auto r = Read("<!DOCTYPE UANodeSet [<!ENTITY e 'i=85'><!ATTLIST UAObject WriteMask CDATA '7' NodeId CDATA '&e;'>]>"
                  "<UANodeSet><UAObject BrowseName='a'/></UANodeSet>");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->UAObject.size(), 1u);
    EXPECT_EQ(r->UAObject[0].WriteMask, 0u);
    EXPECT_EQ(r->UAObject[0].NodeId, "");
    EXPECT_EQ(r->UAObject[0].BrowseName, "a");
}

TEST(NodesetXml, BoundsNesting) {
    std::string xml = "<UANodeSet><UAVariable NodeId='a'><Value>";
    // 200 pairs add 400 levels to the three outer elements. The document is well formed, so depth
    // is the only reason to refuse it.
    for (int i = 0; i < 200; ++i) xml += "<ListOfVariant><Variant>";
    for (int i = 0; i < 200; ++i) xml += "</Variant></ListOfVariant>";
    xml += "</Value></UAVariable></UANodeSet>";
    auto r = Read(xml);
    ASSERT_FALSE(r.has_value());
    // The limit itself is left out of the comparison, so it can be changed without touching this
    // test while it stays below the 403 levels built above.
    EXPECT_NE(r.error().Message().find("nested deeper than"), std::string::npos) << r.error().Message();
}

TEST(NodesetXml, DefaultFillsOnlyAbsentAttributes) {
    // Nodes come in pairs where it matters: one lacks the attributes and must receive defaults,
    // the other writes them, sometimes as empty strings, and must keep them.
    UANodeSet s = ReadOk(R"(<UANodeSet>
  <UAObject NodeId="o" BrowseName="o">
    <References>
      <Reference ReferenceType="i=47">a</Reference>
      <Reference ReferenceType="i=47" IsForward="false">b</Reference>
      <Reference ReferenceType="i=47" IsForward="">c</Reference>
    </References>
  </UAObject>
  <UAObject NodeId="o2" BrowseName="o2" EventNotifier="5" ReleaseStatus="Draft"/>
  <UAVariable NodeId="v" BrowseName="v"/>
  <UAVariable NodeId="v2" BrowseName="v2" ValueRank="" DataType="" AccessLevel="3"/>
  <UAMethod NodeId="m" BrowseName="m" UserExecutable="false"/>
  <UAView NodeId="w" BrowseName="w"/>
  <UAVariableType NodeId="vt" BrowseName="vt"/>
  <UADataType NodeId="dt" BrowseName="dt"><Definition Name="D"><Field Name="f"/></Definition></UADataType>
</UANodeSet>)");
    s.Default();
    const auto& refs = s.UAObject[0].References.Reference;
    EXPECT_EQ(refs[0].IsForward, true);
    EXPECT_EQ(refs[1].IsForward, false);
    EXPECT_EQ(refs[2].IsForward, false) << "an empty IsForward is present, reads false and is kept";
    EXPECT_EQ(s.UAObject[0].EventNotifier, 0);
    EXPECT_EQ(s.UAObject[0].ReleaseStatus, "Released");
    EXPECT_EQ(s.UAObject[1].EventNotifier, 5);
    EXPECT_EQ(s.UAObject[1].ReleaseStatus, "Draft");

    EXPECT_EQ(s.UAVariable[0].DataType, "i=24");
    EXPECT_EQ(s.UAVariable[0].ValueRank, -1);
    EXPECT_EQ(s.UAVariable[0].AccessLevel, 1u);
    EXPECT_EQ(s.UAVariable[0].UserAccessLevel, 1u);
    // An empty DataType counts as written, so it is not replaced by i=24. Likewise the empty
    // ValueRank below stays 0 and does not become -1.
    EXPECT_EQ(s.UAVariable[1].DataType, "");
    EXPECT_EQ(s.UAVariable[1].ValueRank, 0);
    EXPECT_EQ(s.UAVariable[1].AccessLevel, 3u);

    EXPECT_EQ(s.UAMethod[0].Executable, true);
    // The two flags are filled independently: Executable is missing and becomes true, while the
    // written false stays.
    EXPECT_EQ(s.UAMethod[0].UserExecutable, false);
    EXPECT_EQ(s.UAView[0].EventNotifier, 0);
    EXPECT_EQ(s.UAVariableType[0].DataType, "i=24");
    EXPECT_EQ(s.UAVariableType[0].ValueRank, -1);
    EXPECT_EQ(s.UADataType[0].Purpose, "Normal");
    // Default does not reach into the fields of a definition; their missing attributes stay unset
    // even though a variable's would be filled.
    EXPECT_FALSE(s.UADataType[0].Definition.Field[0].DataType.has_value());
    EXPECT_FALSE(s.UADataType[0].Definition.Field[0].ValueRank.has_value());
}

TEST(NodesetXml, ReplacesAliasesInTheNamedFieldsOnly) {
    // The names Root and Role are in the alias table and also appear in a value and in a role
    // permission. If those stay unchanged, it is because the field is left out, not because the
    // name is unknown.
    UANodeSet s = ReadOk(R"(<UANodeSet>
  <Aliases>
    <Alias Alias="HasComponent">i=47</Alias>
    <Alias Alias="HasComponent">i=999</Alias>
    <Alias Alias="Root">i=84</Alias>
    <Alias Alias="Chain">Root</Alias>
    <Alias Alias="Double">i=11</Alias>
    <Alias Alias="Role">i=15644</Alias>
  </Aliases>
  <UAObject NodeId="Root" BrowseName="Root" ParentNodeId="Root">
    <References>
      <Reference ReferenceType="HasComponent">Root</Reference>
      <Reference ReferenceType="hascomponent">Chain</Reference>
      <Reference ReferenceType="Unknown">Nowhere</Reference>
    </References>
    <RolePermissions><RolePermission Permissions="1">Role</RolePermission></RolePermissions>
  </UAObject>
  <UAVariable NodeId="v" BrowseName="v" DataType="Double" ParentNodeId="Root">
    <Value><NodeId><Identifier>Root</Identifier></NodeId></Value>
  </UAVariable>
  <UAMethod NodeId="m" BrowseName="m" MethodDeclarationId="Root"/>
  <UAVariableType NodeId="vt" BrowseName="vt" DataType="Double"/>
  <UADataType NodeId="dt" BrowseName="dt">
    <Definition Name="D"><Field Name="a" DataType="Double"/><Field Name="b"/></Definition>
  </UADataType>
  <UAReferenceType NodeId="Root" BrowseName="r"><References><Reference ReferenceType="HasComponent">Root</Reference></References></UAReferenceType>
</UANodeSet>)");
    s.Default();
    s.ReplaceAliases();
    const UAObject& o = s.UAObject[0];
    // A node's own id is replaced too, not just its references to other nodes.
    EXPECT_EQ(o.NodeId, "i=84");
    EXPECT_EQ(o.ParentNodeId, "i=84");
    EXPECT_EQ(o.References.Reference[0].ReferenceType, "i=47") << "the first alias of a name wins";
    EXPECT_EQ(o.References.Reference[0].NodeId, "i=84");
    EXPECT_EQ(o.References.Reference[1].ReferenceType, "hascomponent") << "names differ in case";
    EXPECT_EQ(o.References.Reference[1].NodeId, "Root") << "an alias naming an alias is not followed";
    EXPECT_EQ(o.References.Reference[2].ReferenceType, "Unknown");
    EXPECT_EQ(o.RolePermissions.RolePermission[0].NodeId, "Role") << "role identifiers stay as written";

    const UAVariable& v = s.UAVariable[0];
    EXPECT_EQ(v.DataType, "i=11");
    EXPECT_EQ(v.ParentNodeId, "i=84");
    EXPECT_EQ(v.Value->NodeId->Identifier, "Root") << "values stay as written";
    EXPECT_EQ(s.UAMethod[0].MethodDeclarationId, "i=84");
    EXPECT_EQ(s.UAVariableType[0].DataType, "i=11");
    EXPECT_EQ(s.UADataType[0].Definition.Field[0].DataType, "i=11");
    // A field without a DataType is passed over and stays unset, rather than being looked up as an
    // empty name.
    EXPECT_FALSE(s.UADataType[0].Definition.Field[1].DataType.has_value());
    // Reference types go through the same replacement as the other classes, for the id and for the
    // references.
    EXPECT_EQ(s.UAReferenceType[0].NodeId, "i=84");
    EXPECT_EQ(s.UAReferenceType[0].References.Reference[0].ReferenceType, "i=47");
}

TEST(NodesetXml, TextFormsForLogLines) {
    UANodeSet s = ReadOk(R"(<UANodeSet>
  <UAObject NodeId="i=85" BrowseName="Objects">
    <DisplayName Locale="en">Objects</DisplayName><DisplayName>Other</DisplayName>
    <References><Reference ReferenceType="i=40">i=61</Reference>
      <Reference ReferenceType="i=35" IsForward="false">i=84</Reference></References>
  </UAObject>
  <UAObjectType NodeId="i=58" BrowseName="BaseObjectType" IsAbstract="true"/>
  <UADataType NodeId="i=1" BrowseName="Boolean"/>
  <UADataType NodeId="i=9" BrowseName="E" Purpose="CodeGenerator">
    <Definition Name="Enum" SymbolicName="S" IsUnion="1" IsOptionSet="true" BaseType="i=29"><Field Name="a"/><Field Name="b"/></Definition>
  </UADataType>
</UANodeSet>)");
    // Default runs first because the texts include values it fills in: the first data type ends in
    // "Normal", which its element does not write.
    s.Default();
    // Only the first DisplayName is printed, as locale:text. Each reference is
    // type_direction_target, and the references are separated by spaces.
    EXPECT_EQ(s.UAObject[0].String(), "i=85 Objects en:Objects [i=40_forward_i=61 i=35_inverse_i=84]");
    // Without a DisplayName the colon remains alone, and without references the brackets stay
    // empty, so the parts keep their places.
    EXPECT_EQ(s.UAObjectType[0].String(), "abstract i=58 BaseObjectType : []");
    // "Null" stands where a definition would be printed when the data type has none.
    EXPECT_EQ(s.UADataType[0].String(), "i=1 Boolean : [] Null Normal");
    // With a definition come its field names, name, symbolic name, flags and base type, then the
    // purpose. IsUnion="1" reads as true and prints "union".
    EXPECT_EQ(s.UADataType[1].String(), "i=9 E : [] [a b] Enum S union optionSet i=29 CodeGenerator");
}

}  // namespace
}  // namespace velmora::uanodesetxsd
