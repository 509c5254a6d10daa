// Loading nodeset documents into a namespace: class order, forward twins and what a
// failure leaves behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "address_space/address_space/address_space.h"
#include "address_space/node_attribute_provider/get.h"
#include "address_space/node_provider_static/nodeset.h"
#include "address_space/store_helpers.h"
#include "address_space/ui/nodeset.h"
#include "address_space/ui/type_queries.h"

namespace velmora {
namespace {

using testing::RecordingNamespace;
using testing::RefTexts;
namespace get = node_attribute_provider::get;
using Texts = std::vector<std::string>;

// Wraps the body in a UANodeSet root that declares two aliases, HasComponent and Organizes. A test
// body can use those two names; every other reference type has to be written as an id such as
// i=46.
std::string Doc(std::string_view body) {
    return "<?xml version='1.0' encoding='utf-8'?>\n<UANodeSet xmlns='http://opcfoundation.org/UA/2011/03/UANodeSet.xsd'>"
           "<Aliases><Alias Alias='HasComponent'>i=47</Alias><Alias Alias='Organizes'>i=35</Alias></Aliases>" +
           std::string(body) + "</UANodeSet>";
}

// The cast to an integer lets the tests compare with plain numbers and makes a failed check print
// a number.
uint32_t ClassOf(const ui::Namespace& ns, const char* id) { return static_cast<uint32_t>(get::NodeClass(ns, id)); }

// The node ids in the order their NodeClass was first written.
Texts StoreOrder(const RecordingNamespace& rec) {
    Texts ids;
    // A recorded write reads "set <node id> <attribute>", and attribute 2 is NodeClass. For "set
    // i=9001 2", 12 characters long, substr(4, 6) drops the four leading and two trailing
    // characters and leaves "i=9001". The space in " 2" keeps an attribute such as 12 from
    // matching.
    for (const auto& c : rec.Calls)
        if (c.starts_with("set ") && c.ends_with(" 2")) ids.push_back(c.substr(4, c.size() - 6));
    return ids;
}

TEST(NodesetLoad, StoresClassByClassWhateverTheDocumentOrder) {
    // The child Variable stands before its parent Object and the types are mixed in between, so
    // storing in document order would give a different list from the one expected below.
    const std::string body =
        "<UAReferenceType NodeId='i=9001' BrowseName='R'/>"
        "<UAVariable NodeId='ns=1;i=2' BrowseName='1:v' ParentNodeId='ns=1;i=1' DataType='i=6'>"
        "<References><Reference ReferenceType='HasComponent' IsForward='false'>ns=1;i=1</Reference></References>"
        "</UAVariable>"
        "<UADataType NodeId='i=9002' BrowseName='D'/>"
        "<UAMethod NodeId='ns=1;i=3' BrowseName='1:m'/>"
        "<UAObject NodeId='ns=1;i=1' BrowseName='1:o'/>"
        "<UAVariableType NodeId='i=9003' BrowseName='VT'/>"
        "<UAView NodeId='ns=1;i=4' BrowseName='1:w'/>"
        "<UAObjectType NodeId='i=9004' BrowseName='OT'/>";
    RecordingNamespace rec;
    ASSERT_FALSE(node_provider_static::UnmarshalXML(rec, Doc(body)));
    // The expected order is Object, Variable, Method, View, ObjectType, VariableType, DataType,
    // ReferenceType. It does not follow the numeric class values: View (128) comes fourth and
    // DataType (64) comes before ReferenceType (32).
    EXPECT_EQ(StoreOrder(rec), (Texts{"ns=1;i=1", "ns=1;i=2", "ns=1;i=3", "ns=1;i=4", "i=9004", "i=9003", "i=9002", "i=9001"}));
    const struct {
        const char* id;
        uint32_t cls;
    } want[] = {{"ns=1;i=1", 1}, {"ns=1;i=2", 2}, {"ns=1;i=3", 4}, {"ns=1;i=4", 128},
                {"i=9004", 8},   {"i=9003", 16},  {"i=9002", 64},  {"i=9001", 32}};
    for (const auto& w : want) EXPECT_EQ(ClassOf(rec, w.id), w.cls) << w.id;
    // The twin comes after every node is stored, so the Object stored before its
    // Variable still gets it.
    EXPECT_EQ(RefTexts(rec.References("ns=1;i=1")), Texts{"i=47 forward ns=1;i=2"});
}

TEST(NodesetLoad, AddsTheForwardTwinsThatAreMissing) {
    // Each inverse reference here tests one rule: a missing twin is added (i=47, i=35, i=46), i=40
    // and i=37 get no forward twin, and a twin that is already there is not added again.
    const std::string body =
        // the parent lists its component b itself, not its component a
        "<UAObject NodeId='ns=1;i=1' BrowseName='1:p'><References>"
        "<Reference ReferenceType='i=47'>ns=1;i=3</Reference></References></UAObject>"
        "<UAObject NodeId='ns=1;i=2' BrowseName='1:a'><References>"
        "<Reference ReferenceType='HasComponent' IsForward='false'>ns=1;i=1</Reference>"
        "<Reference ReferenceType='i=40' IsForward='false'>ns=1;i=1</Reference>"
        "<Reference ReferenceType='i=37' IsForward='false'>ns=1;i=1</Reference>"
        "<Reference ReferenceType='Organizes' IsForward='false'>ns=1;i=404</Reference>"
        "</References></UAObject>"
        "<UAObject NodeId='ns=1;i=3' BrowseName='1:b'><References>"
        "<Reference ReferenceType='i=47' IsForward='false'>ns=1;i=1</Reference></References></UAObject>"
        // the same inverse reference twice: the second finds the first twin
        "<UAVariable NodeId='ns=1;i=5' BrowseName='1:c'><References>"
        "<Reference ReferenceType='i=46' IsForward='false'>ns=1;i=1</Reference>"
        "<Reference ReferenceType='i=46' IsForward='false'>ns=1;i=1</Reference></References></UAVariable>";
    auto ns = node_provider_static::New(8);
    // The load is done in separate steps because UnmarshalXML returns only an error, while this
    // test needs the count that Add returns.
    auto set = uanodesetxsd::Unmarshal(Doc(body));
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    set->Default();
    // Aliases must be resolved before the twins are looked for: the document writes HasComponent
    // in one place and i=47 in another, and the expected texts hold ids only.
    set->ReplaceAliases();
    // Set comes before Add so that the references the nodes list themselves are already stored.
    // Otherwise the parent's own entry for ns=1;i=3 could not be found and would get a duplicate.
    ASSERT_FALSE(node_provider_static::Set(*ns, *set));
    // The three are i=47 to ns=1;i=2, i=35 from ns=1;i=404 to ns=1;i=2, and one i=46 to ns=1;i=5,
    // although that Variable states it twice.
    EXPECT_EQ(node_provider_static::Add(*ns, *set), 3u);
    // Order matters in this comparison: the parent's own reference comes first, then the twins,
    // with the one from the Object ahead of the one from the Variable.
    EXPECT_EQ(RefTexts(ns->References("ns=1;i=1")),
              (Texts{"i=47 forward ns=1;i=3", "i=47 forward ns=1;i=2", "i=46 forward ns=1;i=5"}))
        << "no twin for i=40 or i=37, none for b which the parent already lists";
    EXPECT_EQ(RefTexts(ns->References("ns=1;i=404")), Texts{"i=35 forward ns=1;i=2"})
        << "a target no node of the file has still gets its twin";
}

TEST(NodesetLoad, AddsTheInverseTwinsThatAreMissing) {
    const std::string body =
        // the folder organizes the type, which does not say so; the instance names its type
        // only forward; the child names its parent at both ends already
        "<UAObject NodeId='ns=1;i=1' BrowseName='1:folder'><References>"
        "<Reference ReferenceType='Organizes'>ns=1;i=2</Reference>"
        "<Reference ReferenceType='i=47'>ns=1;i=4</Reference>"
        "<Reference ReferenceType='i=35'>ns=1;i=404</Reference></References></UAObject>"
        "<UAObjectType NodeId='ns=1;i=2' BrowseName='1:type'/>"
        "<UAObject NodeId='ns=1;i=3' BrowseName='1:instance'><References>"
        "<Reference ReferenceType='i=40'>ns=1;i=2</Reference></References></UAObject>"
        "<UAObject NodeId='ns=1;i=4' BrowseName='1:child'><References>"
        "<Reference ReferenceType='i=47' IsForward='false'>ns=1;i=1</Reference></References></UAObject>";
    auto ns = node_provider_static::New(8);
    ASSERT_FALSE(node_provider_static::UnmarshalXML(*ns, Doc(body)));
    // The type lists no references, so both entries are twins. i=40 does get an inverse twin here,
    // although an inverse i=40 gets no forward one.
    EXPECT_EQ(RefTexts(ns->References("ns=1;i=2")), (Texts{"i=35 inverse ns=1;i=1", "i=40 inverse ns=1;i=3"}));
    EXPECT_EQ(RefTexts(ns->References("ns=1;i=4")), Texts{"i=47 inverse ns=1;i=1"}) << "no second twin";
    // This differs from the forward direction, where a target outside the file does receive its
    // twin.
    EXPECT_TRUE(RefTexts(ns->References("ns=1;i=404")).empty()) << "no node of the file: not ours to change";
}

TEST(NodesetLoad, ALaterNodeOfTheSameIdOverwritesAndAppends) {
    const std::string body =
        "<UAObject NodeId='ns=1;i=1' BrowseName='1:first' EventNotifier='1'><DisplayName>First</DisplayName>"
        "<References><Reference ReferenceType='i=35'>ns=1;i=8</Reference></References></UAObject>"
        "<UAObject NodeId='ns=1;i=1' BrowseName='1:second'>"
        "<References><Reference ReferenceType='i=35'>ns=1;i=9</Reference></References></UAObject>";
    auto ns = node_provider_static::New(8);
    ASSERT_FALSE(node_provider_static::UnmarshalXML(*ns, Doc(body)));
    // The stored name lacks the "1:" prefix, which is the namespace index. A scalar attribute
    // holds the value of the later node, while the reference list below keeps the entries of both,
    // in document order.
    EXPECT_EQ(get::BrowseName(*ns, "ns=1;i=1").Name, opc::String("second"));
    EXPECT_EQ(RefTexts(ns->References("ns=1;i=1")), (Texts{"i=35 forward ns=1;i=8", "i=35 forward ns=1;i=9"}));
}

TEST(NodesetLoad, AddsToWhatTheNamespaceHoldsAndAnEmptyFileChangesNothing) {
    auto ns = node_provider_static::New(8);
    ASSERT_FALSE(node_provider_static::UnmarshalXML(*ns, Doc("<UAObject NodeId='ns=1;i=1' BrowseName='1:a'/>")));
    RecordingNamespace rec;
    // The recorder wraps the namespace that already holds a node, so an empty call list shows that
    // loading a document without nodes writes nothing to it.
    rec.Inner = ns;
    ASSERT_FALSE(node_provider_static::UnmarshalXML(rec, Doc("")));
    EXPECT_TRUE(rec.Calls.empty());
    ASSERT_FALSE(node_provider_static::UnmarshalXML(*ns, Doc("<UAObject NodeId='ns=1;i=2' BrowseName='1:b'/>")));
    EXPECT_EQ(ClassOf(*ns, "ns=1;i=1"), 1u);
    EXPECT_EQ(ClassOf(*ns, "ns=1;i=2"), 1u);
}

TEST(NodesetLoad, CreatesOnlyTheStoresThatAreMissing) {
    // Built directly and not through New, so that the test decides which store is present: it
    // supplies the reference store and leaves the attribute store to the load.
    auto ns = std::make_shared<node_provider_static::Namespace>();
    auto refs = node_provider_static::New(1)->ReferenceDatabase;
    ns->ReferenceDatabase = refs;
    ASSERT_FALSE(node_provider_static::UnmarshalXML(*ns, Doc("<UAObject NodeId='ns=1;i=1' BrowseName='1:a'/>")));
    ASSERT_NE(ns->AttributeProvider, nullptr);
    // Compares pointers: the store the caller put in must still be the same one, not a
    // replacement.
    EXPECT_EQ(ns->ReferenceDatabase, refs);
    EXPECT_EQ(ClassOf(*ns, "ns=1;i=1"), 1u);
}

TEST(NodesetLoad, ReadsOnlyTheDocumentElement) {
    // The comment, processing instruction and DOCTYPE before the root are skipped, the root needs
    // no xmlns, and the broken markup after its end tag is not reported as an error.
    const std::string doc =
        "<?xml version='1.0'?><!-- before --><?pi data?><!DOCTYPE UANodeSet>"
        "<UANodeSet><UAObject NodeId='ns=1;i=1' BrowseName='1:a'/></UANodeSet>"
        "<not even <well formed";
    auto ns = node_provider_static::New(8);
    EXPECT_FALSE(node_provider_static::UnmarshalXML(*ns, doc));
    EXPECT_EQ(ClassOf(*ns, "ns=1;i=1"), 1u);
}

// Nine good Variables around a bad tenth: where the load stops and what it leaves.
std::string TenthVariableBad(std::string_view badAttrs) {
    // The Object is stored before the Variables, the Method and the ObjectType after them. Which
    // of the three are present afterwards tells whether a load stopped at the tenth Variable or
    // went past it.
    std::string body = "<UAObject NodeId='ns=1;i=100' BrowseName='1:o'/><UAMethod NodeId='ns=1;i=200' BrowseName='1:m'/>"
                       "<UAObjectType NodeId='ns=1;i=300' BrowseName='1:t'/>";
    // The eleventh Variable is good and follows the bad one, so it shows whether the load carries
    // on within the same class.
    for (int i = 1; i <= 11; ++i) {
        // The text goes into the start tag unescaped, and the caller's piece is followed by the
        // ">" added below. A caller can therefore close the tag itself and add a child element:
        // "BrowseName='1:v'><Value>...</Value" is completed to "</Value>".
        const std::string attrs = i == 10 ? std::string(badAttrs) : "BrowseName='1:v'";
        body += "<UAVariable NodeId='ns=1;i=" + std::to_string(i) + "' " + attrs +
                "><References><Reference ReferenceType='i=47' IsForward='false'>ns=1;i=100</Reference>"
                "</References></UAVariable>";
    }
    return Doc(body);
}

TEST(NodesetLoad, AFailureLeavesWhatWasStoredBeforeIt) {
    struct Case {
        const char* name;
        std::string doc;
        const char* error;  // a piece of the error text
        bool storedBefore;  // the Object and the first nine Variables stay
    };
    // The cases with storedBefore set fail while the tenth node is being stored, after earlier
    // nodes were written. The others fail while the document is read, before any write. A number
    // outside 32 bits (4294967296 is 2^32) belongs to the second group, a namespace index above
    // 65535 such as 70000 to the first.
    const Case cases[] = {
        {"bad ArrayDimensions", TenthVariableBad("BrowseName='1:v' ArrayDimensions='2,x'"), "x", true},
        {"BrowseName prefix out of range", TenthVariableBad("BrowseName='70000:v'"), "70000", true},
        {"bad GUID value",
         TenthVariableBad("BrowseName='1:v'><Value><Guid><String>not-a-guid</String></Guid></Value"), "ns=1;i=10",
         true},
        {"number out of range", TenthVariableBad("BrowseName='1:v' AccessLevel='4294967296'"), "4294967296", false},
        {"not well-formed", TenthVariableBad("BrowseName='1:v' <"), "xml", false},
        {"other encoding", "<?xml version='1.0' encoding='ISO-8859-1'?><UANodeSet/>", "xml", false},
        {"empty document", "", "xml", false},
    };
    for (const auto& c : cases) {
        // A new recorder for each case, so no calls carry over from the case before.
        RecordingNamespace rec;
        const Error err = node_provider_static::UnmarshalXML(rec, c.doc);
        ASSERT_TRUE(err) << c.name;
        EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.name << ": " << err.Message();
        if (!c.storedBefore) {
            EXPECT_TRUE(rec.Calls.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(StoreOrder(rec), (Texts{"ns=1;i=100", "ns=1;i=1", "ns=1;i=2", "ns=1;i=3", "ns=1;i=4", "ns=1;i=5",
                                          "ns=1;i=6", "ns=1;i=7", "ns=1;i=8", "ns=1;i=9"}))
            << c.name << ": no Method, type or later Variable";
        // The Object lists no references itself, so anything here would be a twin. The nine stored
        // Variables name it as parent, yet the twins are added only after all nodes are stored,
        // which a failed load does not reach.
        EXPECT_TRUE(rec.References("ns=1;i=100").empty()) << c.name << ": no twins";
    }
}

// A value that fails its node alone leaves that node out: the others, later ones and
// their twins included, are stored, and the load still reports the node it left out.
TEST(NodesetLoad, ANodeThatFailsAloneIsLeftOutAndTheRestLoads) {
    struct Case {
        const char* name;
        std::string doc;
        const char* error;
    };
    // "AQ*D" has a character outside the base64 alphabet, and "AQI" has three characters where
    // padded base64 needs a multiple of four. 4000000000 still fits in 32 bits, so it is read
    // without error and is refused only when the node is built.
    const Case cases[] = {
        {"ByteString not base64",
         TenthVariableBad("BrowseName='1:v'><Value><ByteString>AQ*D</ByteString></Value"),
         "node ns=1;i=10: byte string: illegal base64 data"},
        {"ByteString in a list", TenthVariableBad("BrowseName='1:v'><Value><ListOfByteString><ByteString>AQI"
                                                  "</ByteString></ListOfByteString></Value"),
         "node ns=1;i=10: byte string: "},
        // Without a Value the node would get one zero per declared element.
        {"four billion zero values", TenthVariableBad("BrowseName='1:v' ValueRank='1' ArrayDimensions='4000000000'"),
         "node ns=1;i=10: array dimension 4000000000"},
    };
    for (const auto& c : cases) {
        RecordingNamespace rec;
        const Error err = node_provider_static::UnmarshalXML(rec, c.doc);
        ASSERT_TRUE(err) << c.name;
        EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.name << ": " << err.Message();
        // Thirteen nodes: only ns=1;i=10 is absent, while the Variable after it, the Method and
        // the ObjectType are stored, unlike in the test above.
        EXPECT_EQ(StoreOrder(rec), (Texts{"ns=1;i=100", "ns=1;i=1", "ns=1;i=2", "ns=1;i=3", "ns=1;i=4", "ns=1;i=5",
                                          "ns=1;i=6", "ns=1;i=7", "ns=1;i=8", "ns=1;i=9", "ns=1;i=11", "ns=1;i=200",
                                          "ns=1;i=300"}))
            << c.name;
        // Ten twins come from Variables 1 to 9 and 11. The node left out must not leave a
        // reference to itself on the Object.
        EXPECT_EQ(rec.References("ns=1;i=100").size(), 10u) << c.name << ": the twins of the stored Variables";
    }
    // A scalar keeps one value whatever its dimensions say, so it loads.
    RecordingNamespace rec;
    // The same first dimension that is refused above with ValueRank 1 loads here with ValueRank 2,
    // so the refusal depends on the rank as well as on the size.
    EXPECT_FALSE(node_provider_static::UnmarshalXML(
        rec, TenthVariableBad("BrowseName='1:v' ValueRank='2' ArrayDimensions='4000000000,2'")));
}

TEST(NodesetLoad, FileErrors) {
    auto ns = node_provider_static::New(8);
    const std::string missing = ::testing::TempDir() + "/no-such-nodeset.xml";
    EXPECT_EQ(ui::UnmarshalNodeSet(*ns, missing).Message(), "open " + missing + ": No such file or directory");
    const std::string dir = ::testing::TempDir();
    // A directory can be opened for reading, and only the read fails, hence the "read" prefix
    // where the missing file gives "open".
    EXPECT_EQ(ui::UnmarshalNodeSet(*ns, dir).Message(), "read " + dir + ": Is a directory");

    // The process id in the name keeps test processes that run at the same time from sharing the
    // file.
    const std::string path = ::testing::TempDir() + "/nodeset-" + std::to_string(::getpid()) + ".xml";
    {
        // The inner block destroys the stream, which flushes and closes the file before it is
        // loaded.
        std::ofstream out(path);
        out << Doc("<UAObject NodeId='ns=1;i=1' BrowseName='1:a'/>");
    }
    EXPECT_FALSE(ui::UnmarshalNodeSet(*ns, path));
    EXPECT_EQ(ClassOf(*ns, "ns=1;i=1"), 1u);
    std::remove(path.c_str());
}

// The standard nodeset as scripts/test installs it.
constexpr const char* kStandardPath = VELMORA_SOURCE_DIR "/third_party/Opc.Ua.NodeSet2.xml";

TEST(NodesetLoad, StandardNodeset) {
    // A missing file fails the test instead of skipping it, so an incomplete setup is noticed.
    if (::access(kStandardPath, R_OK) != 0) GTEST_FAIL() << kStandardPath << " is missing: scripts/test installs it";
    std::ifstream in(kStandardPath, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named doc.
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto set = uanodesetxsd::Unmarshal(doc);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    set->Default();
    set->ReplaceAliases();

    // Set and Add by hand, to count the twins.
    auto ns = node_provider_static::New(set->NodeLength());
    ASSERT_FALSE(node_provider_static::Set(*ns, *set));
    // This count and the node counts below belong to the installed file and must be updated when
    // that file is replaced.
    EXPECT_EQ(node_provider_static::Add(*ns, *set), 1355u);
    std::set<std::string> ids;
    size_t stored = 0;
    // Generic because the eight lists have different element types. It counts the entries whose
    // class can be read back and collects the distinct ids: a repeated id would push stored above
    // ids.size(), a node that was not stored would pull it below.
    auto count = [&](const auto& list) {
        for (const auto& n : list) {
            ids.insert(n.NodeId);
            stored += get::NodeClass(*ns, n.NodeId) != node_class::NodeClass::Unspecified;
        }
    };
    count(set->UAObject);
    count(set->UAVariable);
    count(set->UAMethod);
    count(set->UAView);
    count(set->UAObjectType);
    count(set->UAVariableType);
    count(set->UADataType);
    count(set->UAReferenceType);
    EXPECT_EQ(stored, 5476u);
    EXPECT_EQ(ids.size(), 5476u);

    // The whole load from the file gives the same hierarchy.
    auto loaded = node_provider_static::New(1);
    // Created with 1 and then loaded with thousands of nodes, so the argument of New does not
    // limit how many nodes fit.
    ASSERT_FALSE(ui::UnmarshalNodeSet(*loaded, kStandardPath));
    EXPECT_EQ(RefTexts(loaded->References("i=2253")), RefTexts(ns->References("i=2253"))) << "the Server object";
    auto as = address_space::New(loaded);
    // The search goes up the type hierarchy: Duration (i=290) is a subtype of Double (i=11), so it
    // ends at 11. Number (i=26) lies above the concrete numeric types, so its search ends at
    // BaseDataType, 24.
    const auto duration = ui::FindVariantType(*as, "i=290", 1024);
    EXPECT_TRUE(duration.Found);
    EXPECT_EQ(static_cast<int>(duration.Type), 11) << "Duration is a Double";
    const auto number = ui::FindVariantType(*as, "i=26", 1024);
    EXPECT_TRUE(number.Found);
    EXPECT_EQ(static_cast<int>(number.Type), 24) << "Number is BaseDataType";
    // The subtype is the first argument: HierarchicalReferences (i=33) lies below References
    // (i=31). The swapped call must be false, which catches a mix-up of the two.
    EXPECT_TRUE(ui::IsSubtype0(*as, "i=33", "i=31"));
    EXPECT_FALSE(ui::IsSubtype0(*as, "i=31", "i=33"));
}

}  // namespace
}  // namespace velmora
