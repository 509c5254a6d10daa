/*
 * Pins down how typed attribute getters and setters treat a namespace's stored data values.
 * Getters read by exact built-in type and fall back to that type's zero, so their result alone
 * cannot tell a missing attribute from a wrongly typed one. Setters wrap a C++ value in a Variant,
 * which the tests read back raw through Attribute() to see the type byte, mask, status and
 * timestamps. The last test uses a recording namespace to observe the order of writes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "address_space/attribute_provider/attribute_provider.h"
#include "address_space/node_attribute_provider/get.h"
#include "address_space/node_attribute_provider/set.h"
#include "address_space/store_helpers.h"

namespace velmora {
namespace {

namespace get = node_attribute_provider::get;
namespace set = node_attribute_provider::set;
using testing::Dv;
using A = ui::AttributeId;

TEST(TypedGetters, AbsentOrOtherTypedValuesGiveTheZero) {
    auto ns = node_provider_static::New(4);
    const ua::NodeId none = "ns=3;s=never";
    EXPECT_EQ(get::NodeClass(*ns, none), node_class::NodeClass::Unspecified);
    // In OPC UA a rank of -1 means scalar and 0 means one or more dimensions, so a caller that
    // needs scalar as its default must not take it from an absent rank.
    EXPECT_EQ(get::ValueRank(*ns, none), 0) << "not -1";
    EXPECT_EQ(get::AccessLevel(*ns, none), 0);
    EXPECT_FALSE(get::Historizing(*ns, none));
    EXPECT_EQ(get::MinimumSamplingInterval(*ns, none), 0.0);
    EXPECT_EQ(get::DataType(*ns, none).String(), "");
    EXPECT_EQ(get::BrowseName(*ns, none), ua::QualifiedName{});
    EXPECT_EQ(get::DisplayName(*ns, none), ua::LocalizedText{});

    // Types that are near but not exact read as the zero too.
    const ua::NodeId n = "ns=3;s=n";
    // Converted, UInt32 2 would be Variable; the getter wants the Int32 that set::NodeClass
    // stores, so the value is ignored.
    ns->SetAttribute(n, A::NodeClass, Dv(ua::Variant::Scalar<uint32_t>(2)));
    ns->SetAttribute(n, A::AccessLevel, Dv(ua::Variant::Scalar<uint16_t>(3)));
    ns->SetAttribute(n, A::ValueRank, Dv(ua::Variant::Scalar<int64_t>(-1)));
    ns->SetAttribute(n, A::MinimumSamplingInterval, Dv(ua::Variant::Scalar<float>(100)));
    // The type is right here, but there is no first element to read, so the getter must check the
    // count before it indexes.
    ns->SetAttribute(n, A::Historizing, Dv(ua::Variant::Array<bool>({})));
    ns->SetAttribute(n, A::DataType, Dv(ua::Variant::Scalar(ua::ExpandedNodeId("i=11"))));
    EXPECT_EQ(get::NodeClass(*ns, n), node_class::NodeClass::Unspecified) << "UInt32 NodeClass";
    EXPECT_EQ(get::AccessLevel(*ns, n), 0) << "UInt16 AccessLevel";
    EXPECT_EQ(get::ValueRank(*ns, n), 0) << "Int64 ValueRank";
    EXPECT_EQ(get::MinimumSamplingInterval(*ns, n), 0.0) << "Float interval";
    EXPECT_FALSE(get::Historizing(*ns, n)) << "empty Boolean array";
    EXPECT_EQ(get::DataType(*ns, n).String(), "") << "ExpandedNodeId DataType";
}

TEST(TypedGetters, ReadTheFirstElementOfAnArrayRegardlessOfMaskAndStatus) {
    auto ns = node_provider_static::New(4);
    const ua::NodeId n = "ns=3;s=n";
    // Mask 0 claims that no field is present and the status below is Bad, yet the Variant is
    // there. The getter looks at the Variant alone and takes element 0: 1, which is Object;
    // element 1 would have given Variable.
    ui::SharedDataValue d = Dv(ua::Variant::Array<int32_t>({1, 2}), 0);
    d.Status = 0x80000000;
    ns->SetAttribute(n, A::NodeClass, d);
    ns->SetAttribute(n, A::Historizing, Dv(ua::Variant::Array<bool>({true, false})));
    ns->SetAttribute(n, A::AccessLevel, Dv(ua::Variant::Array<uint8_t>({5})));
    EXPECT_EQ(get::NodeClass(*ns, n), node_class::NodeClass::Object);
    EXPECT_TRUE(get::Historizing(*ns, n));
    EXPECT_EQ(get::AccessLevel(*ns, n), 5);
}

TEST(TypedSetters, EachWritesItsBuiltInType) {
    auto ns = node_provider_static::New(32);
    const ua::NodeId n = "ns=2;s=all";
    const ua::ExtensionObject eo = ua::NewExtensionObjectEmpty();
    const std::vector<uint32_t> dims{2, 3};
    struct Case {
        A attr;
        std::function<void()> write;
        // The Variant's encoding byte: the built-in type number in the low six bits, 0x80 for an
        // array. ArrayDimensions is thus 0x80 | 7 (UInt32) = 0x87, and RolePermissions 0x80 | 22
        // (ExtensionObject) = 0x96.
        uint8_t typeByte;
    };
    const Case cases[] = {
        {A::NodeId, [&] { set::NodeId(*ns, n); }, 17},
        {A::NodeClass, [&] { set::NodeClass(*ns, n, node_class::NodeClass::Variable); }, 6},
        {A::BrowseName, [&] { set::BrowseName(*ns, n, {2, "all"}); }, 20},
        {A::DisplayName, [&] { set::DisplayName(*ns, n, {}); }, 21},
        {A::Description, [&] { set::Description(*ns, n, {}); }, 21},
        {A::WriteMask, [&] { set::WriteMask(*ns, n, 1); }, 7},
        {A::UserWriteMask, [&] { set::UserWriteMask(*ns, n, 1); }, 7},
        {A::IsAbstract, [&] { set::IsAbstract(*ns, n, true); }, 1},
        {A::Symmetric, [&] { set::Symmetric(*ns, n, true); }, 1},
        {A::InverseName, [&] { set::InverseName(*ns, n, {}); }, 21},
        {A::ContainsNoLoops, [&] { set::ContainsNoLoops(*ns, n, true); }, 1},
        {A::EventNotifier, [&] { set::EventNotifier(*ns, n, 1); }, 3},
        {A::DataType, [&] { set::DataType(*ns, n, "i=11"); }, 17},
        {A::ValueRank, [&] { set::ValueRank(*ns, n, -1); }, 6},
        {A::ArrayDimensions, [&] { set::ArrayDimensions(*ns, n, dims); }, 0x87},
        {A::AccessLevel, [&] { set::AccessLevel(*ns, n, 1); }, 3},
        {A::UserAccessLevel, [&] { set::UserAccessLevel(*ns, n, 1); }, 3},
        {A::MinimumSamplingInterval, [&] { set::MinimumSamplingInterval(*ns, n, 1); }, 11},
        {A::Historizing, [&] { set::Historizing(*ns, n, true); }, 1},
        {A::Executable, [&] { set::Executable(*ns, n, true); }, 1},
        {A::UserExecutable, [&] { set::UserExecutable(*ns, n, true); }, 1},
        {A::RolePermissions, [&] { set::RolePermissions(*ns, n, std::vector{eo, eo, eo}); }, 0x96},
        {A::UserRolePermissions, [&] { set::UserRolePermissions(*ns, n, {}); }, 0x96},
        {A::AccessRestrictions, [&] { set::AccessRestrictions(*ns, n, 1); }, 5},
        {A::AccessLevelEx, [&] { set::AccessLevelEx(*ns, n, 1); }, 7},
    };
    for (const auto& c : cases) {
        c.write();
        const ui::SharedDataValue got = ns->Attribute(n, c.attr);
        const std::string name = attribute_id::String(c.attr);
        ASSERT_NE(got.Value, nullptr) << name;
        EXPECT_EQ(got.Value->EncodingMask.Bits, c.typeByte) << name;
        EXPECT_EQ(got.EncodingMask.Bits, 0x01) << name;
        // These are the Variant's own matrix dimensions, not the attribute of that name; even dims
        // {2, 3} is a flat array of two numbers.
        EXPECT_TRUE(got.Value->ArrayDimensions == std::nullopt || got.Value->ArrayDimensions->empty()) << name;
        // A scalar has ArrayLength 0 just as an empty array has; the array bit and Count() (1
        // against 0) tell them apart.
        if (!got.Value->IsArray()) {
            EXPECT_EQ(got.Value->ArrayLength, 0) << name;
            EXPECT_EQ(got.Value->Count(), 1u) << name;
        }
    }
    EXPECT_EQ(*ns->Attribute(n, A::NodeId).Value, ua::Variant::Scalar(n)) << "the node's own id";
    EXPECT_EQ(*ns->Attribute(n, A::ArrayDimensions).Value, ua::Variant::Array<uint32_t>({2, 3}));
    EXPECT_EQ(ns->Attribute(n, A::RolePermissions).Value->ArrayLength, 3);
    // An empty list is stored as a typed array of length 0, not as a null Variant, so a reader
    // still sees its element type.
    const ua::Variant noRoles = *ns->Attribute(n, A::UserRolePermissions).Value;
    EXPECT_EQ(noRoles.ArrayLength, 0);
    EXPECT_EQ(noRoles.Count(), 0u);

    set::ArrayDimensions(*ns, n, {});
    const ua::Variant noDims = *ns->Attribute(n, A::ArrayDimensions).Value;
    EXPECT_EQ(noDims.EncodingMask.Bits, 0x87);
    EXPECT_EQ(noDims.ArrayLength, 0);
    EXPECT_EQ(noDims.Count(), 0u);
}

TEST(TypedSetters, ValueWriteKeepsStatusAndTimestamps) {
    auto ns = node_provider_static::New(4);
    const ua::NodeId n = "ns=2;s=series";
    // 0x06 is the status bit 0x02 plus the source timestamp bit 0x04, without the value bit 0x01.
    // The write below adds that bit, 0x06 | 0x01 = 0x07, and leaves the others.
    ui::SharedDataValue bad = Dv(ua::Variant::Scalar(1.0), 0x06);
    bad.Status = 0x80000000;
    bad.SourceTimestamp = opc::DateTime{1700000000, 500, 0};
    // The mask has no bit for the picoseconds (0x10), yet the field itself must survive the write.
    bad.SourcePicoseconds = 9;
    ns->SetAttribute(n, A::Value, bad);

    ua::Variant v = ua::Variant::Scalar(2.0);
    set::Attribute(*ns, n, A::Value, v);
    const ui::SharedDataValue got = ns->Attribute(n, A::Value);
    EXPECT_EQ(got.EncodingMask.Bits, 0x07);
    EXPECT_EQ(got.Status.Code, 0x80000000u);
    EXPECT_TRUE(got.SourceTimestamp == bad.SourceTimestamp);
    EXPECT_EQ(got.SourcePicoseconds, 9);
    EXPECT_EQ(*got.Value, v);
    // bad still refers to the first Variant. Changing that one in place would turn 1.0 into 2.0
    // here and for other holders of the same data value.
    EXPECT_EQ(*bad.Value, ua::Variant::Scalar(1.0)) << "the stored Variant was replaced, not changed";

    // On an attribute never written: mask 0x01, Good, zero dates.
    set::Attribute(*ns, n, A::Description, ua::Variant::Scalar(ua::LocalizedText{}));
    const ui::SharedDataValue fresh = ns->Attribute(n, A::Description);
    EXPECT_EQ(fresh.EncodingMask.Bits, 0x01);
    EXPECT_EQ(fresh.Status.Code, 0u);
    EXPECT_EQ(fresh.SourceTimestamp.Ticks(), 0);
    EXPECT_EQ(fresh.ServerTimestamp.Ticks(), 0);
}

TEST(TypedSetters, BaseMandatoryWritesNodeClassFirst) {
    testing::RecordingNamespace rec;
    auto store = attribute_provider::New(4);
    rec.Inner->AttributeProvider = store;
    const ua::NodeId n = "ns=2;s=Temp";
    set::BaseMandatory(rec, n, node_class::NodeClass::Variable, {2, "Temp"}, {{}, "Temp"});
    // The trailing numbers are attribute ids: 2 NodeClass, 1 NodeId, 3 BrowseName, 4 DisplayName.
    // With the class written first, it is already known when the other three arrive.
    EXPECT_EQ(rec.Calls, (std::vector<std::string>{"set ns=2;s=Temp 2", "set ns=2;s=Temp 1", "set ns=2;s=Temp 3",
                                                   "set ns=2;s=Temp 4"}));
    // Table size depends on the node class: 19 for a Variable, 13 for the ReferenceType below.
    EXPECT_EQ(store->TableCapacity(n), 19u);
    for (A a : {A::NodeClass, A::NodeId, A::BrowseName, A::DisplayName}) {
        const ui::SharedDataValue d = rec.Attribute(n, a);
        EXPECT_EQ(d.EncodingMask.Bits, 0x01) << attribute_id::String(a);
        EXPECT_EQ(d.Status.Code, 0u) << attribute_id::String(a);
        EXPECT_EQ(d.SourceTimestamp.Ticks(), 0) << attribute_id::String(a);
        EXPECT_EQ(d.ServerTimestamp.Ticks(), 0) << attribute_id::String(a);
    }
    EXPECT_EQ(get::NodeClass(rec, n), node_class::NodeClass::Variable);
    EXPECT_EQ(get::BrowseName(rec, n), (ua::QualifiedName{2, "Temp"}));

    set::BaseMandatory(*rec.Inner, "ns=2;s=Ref", node_class::NodeClass::ReferenceType, {2, "Ref"}, {});
    EXPECT_EQ(store->TableCapacity("ns=2;s=Ref"), 13u);
}

}  // namespace
}  // namespace velmora
