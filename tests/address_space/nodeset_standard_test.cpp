// The standard nodeset file as it ships: read with the XML model and converted node by
// node. scripts/test installs the file under third_party/ from its pinned package.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "address_space/uanodeset_to_variants/uanodeset_to_variants.h"
#include "types/opc/text.h"

namespace velmora::uanodeset_to_variants {
namespace {

// The standard nodeset is loaded once for the suite, then its counts, its node conversions and a
// few encoded values are checked. SetUpTestSuite reads the file, unmarshals it, fills defaults and
// replaces aliases; the tests share the result through static pointers and only read it. A failed
// load leaves marks in those pointers, which SetUp turns into a failure of each test. The expected
// numbers belong to one release of the file, so another release needs new ones.
constexpr const char* kPath = VELMORA_SOURCE_DIR "/third_party/Opc.Ua.NodeSet2.xml";

class StandardNodeset : public ::testing::Test {
protected:
    // An early return leaves set_ null. A null document_ then means the file could not be opened,
    // and a non-null error_ means it was read but refused.
    static void SetUpTestSuite() {
        std::ifstream in(kPath, std::ios::binary);
        if (!in) return;
        std::stringstream ss;
        ss << in.rdbuf();
        document_ = new std::string(ss.str());
        auto t0 = std::chrono::steady_clock::now();
        auto r = uanodesetxsd::Unmarshal(*document_);
        auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            error_ = new std::string(r.error().Message());
            return;
        }
        set_ = new uanodesetxsd::UANodeSet(std::move(*r));
        // The conversions need default values in place and real node ids instead of alias names,
        // so both steps run before any test. The printed time covers Unmarshal alone.
        set_->Default();
        set_->ReplaceAliases();
        std::cout << "read " << document_->size() << " bytes in "
                  << std::chrono::duration<double, std::milli>(t1 - t0).count() << " ms\n";
    }
    static void TearDownTestSuite() {
        delete set_;
        delete document_;
        delete error_;
        // With the pointers null again, a repeated run of the suite cannot mistake freed memory
        // for a loaded set.
        set_ = nullptr;
        document_ = nullptr;
        error_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(document_, nullptr) << kPath << " is missing: scripts/test installs it";
        ASSERT_EQ(error_, nullptr) << *error_;
        ASSERT_NE(set_, nullptr);
    }

    // Linear search; the pointer leads into set_ and holds until the suite is torn down. Null when
    // no variable has the id.
    static const uanodesetxsd::UAVariable* Variable(std::string_view id) {
        for (const auto& v : set_->UAVariable)
            if (v.NodeId == id) return &v;
        return nullptr;
    }

    static std::string* document_;
    static std::string* error_;
    static uanodesetxsd::UANodeSet* set_;
};

std::string* StandardNodeset::document_ = nullptr;
std::string* StandardNodeset::error_ = nullptr;
uanodesetxsd::UANodeSet* StandardNodeset::set_ = nullptr;

TEST_F(StandardNodeset, HoldsEveryNodeAndAlias) {
    EXPECT_EQ(set_->NodeLength(), 5476u);
    EXPECT_EQ(set_->Aliases.Alias.size(), 52u);
    size_t inverse = 0;
    // Generic because each node class has its own list type. A missing IsForward counts as
    // forward.
    auto count = [&](const auto& list) {
        for (const auto& n : list)
            for (const auto& r : n.References.Reference) inverse += !r.IsForward.value_or(true);
    };
    count(set_->UAObject);
    count(set_->UAVariable);
    count(set_->UAMethod);
    count(set_->UAView);
    count(set_->UAObjectType);
    count(set_->UAVariableType);
    count(set_->UADataType);
    count(set_->UAReferenceType);
    EXPECT_EQ(inverse, 5487u);
    EXPECT_EQ(set_->Models.Model.at(0).Version, "1.05.07");
}

TEST_F(StandardNodeset, EveryNodeConverts) {
    // Failures are collected, not asserted at once, so one run names every node that does not
    // convert.
    std::vector<std::string> failures;
    auto each = [&](const auto& list, auto convert) {
        for (const auto& n : list)
            if (auto r = convert(n); !r) failures.push_back(n.NodeId + ": " + r.error().Message());
    };
    auto t0 = std::chrono::steady_clock::now();
    each(set_->UAObject, NewObjectNode);
    each(set_->UAVariable, NewVariableNode);
    each(set_->UAMethod, NewMethodNode);
    each(set_->UAView, NewViewNode);
    each(set_->UAObjectType, NewObjectTypeNode);
    each(set_->UAVariableType, NewVariableTypeNode);
    each(set_->UADataType, NewDataTypeNode);
    each(set_->UAReferenceType, NewReferenceTypeNode);
    auto t1 = std::chrono::steady_clock::now();
    std::cout << "converted " << set_->NodeLength() << " nodes in "
              << std::chrono::duration<double, std::milli>(t1 - t0).count() << " ms\n";
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " nodes failed";
}

TEST_F(StandardNodeset, MethodArgumentsAreBinaryArguments) {
    // GetMonitoredItems: InputArguments holds one Argument, SubscriptionId, a scalar UInt32.
    const auto* in = Variable("i=11493");
    ASSERT_NE(in, nullptr);
    auto v = NewVariableNode(*in);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->DataType.Text, "i=296");
    EXPECT_EQ(v->ValueRank, 1);
    // 0x96 is the array bit 0x80 plus 22 (0x16), the built-in type number of ExtensionObject. The
    // check must stop the test, since the pointer from ValuesOf is dereferenced below.
    ASSERT_EQ(v->Value.EncodingMask, 0x96);
    ASSERT_EQ(v->Value.ArrayLength, 1);
    const ua::ExtensionObject& eo = v->Value.ValuesOf<ua::ExtensionObject>()->front();
    EXPECT_EQ(eo.TypeId.Text, "i=298");
    EXPECT_EQ(eo.Encoding.Value, 1);
    ASSERT_TRUE(eo.Body.has_value());
    std::string name = "SubscriptionId";
    // The body is 29 bytes: length 14 as a little-endian Int32, the 14 characters, then 11 bytes.
    // Those are the two-byte NodeId 00 07 (i=7), ValueRank -1 as four ff, an ArrayDimensions
    // length of 0 and an empty Description mask.
    opc::Bytes want = {14, 0, 0, 0};
    want.insert(want.end(), name.begin(), name.end());
    for (uint8_t b : {0x00, 0x07, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00}) want.push_back(b);
    EXPECT_EQ(*eo.Body, want) << opc::HexLower(*eo.Body);
}

TEST_F(StandardNodeset, StructureValuesUseBinaryEncodingIds) {
    size_t seen[3] = {};
    for (const auto& n : set_->UAVariable) {
        auto v = NewVariableNode(n);
        // A node that does not convert is skipped here, because EveryNodeConverts already reports
        // it.
        if (!v) continue;
        const auto* eos = v->Value.ValuesOf<ua::ExtensionObject>();
        if (!eos) continue;
        for (const ua::ExtensionObject& eo : *eos) {
            EXPECT_NE(eo.TypeId.Text, "i=297") << n.NodeId;
            EXPECT_NE(eo.TypeId.Text, "i=7616") << n.NodeId;
            EXPECT_NE(eo.TypeId.Text, "i=888") << n.NodeId;
            // Each comparison adds 0 or 1, so the totals count array elements, not variables.
            seen[0] += eo.TypeId.Text == "i=298";
            seen[1] += eo.TypeId.Text == "i=8251";
            seen[2] += eo.TypeId.Text == "i=889";
        }
    }
    EXPECT_EQ(seen[0], 982u);
    EXPECT_EQ(seen[1], 152u);
    EXPECT_EQ(seen[2], 3u);
}

TEST_F(StandardNodeset, ByteStringValuesAreDecoded) {
    size_t found = 0;
    for (const auto& n : set_->UAVariable) {
        if (!n.Value || !n.Value->ByteString) continue;
        auto v = NewVariableNode(n);
        ASSERT_TRUE(v.has_value()) << v.error().Message();
        const auto* b = v->Value.First<opc::ByteString>();
        ASSERT_TRUE(b && *b) << n.NodeId;
        std::string text((*b)->begin(), (*b)->end());
        EXPECT_TRUE(text.starts_with("<opc:TypeDictionary") || text.starts_with("<xs:schema")) << n.NodeId << ": "
                                                                                                << text.substr(0, 40);
        ++found;
    }
    // Without this count the test would pass even if no variable held a ByteString.
    EXPECT_EQ(found, 2u);
}

}  // namespace
}  // namespace velmora::uanodeset_to_variants
