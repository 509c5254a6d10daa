#pragma once
// Helpers shared by the address-space tests.
#include <string>
#include <vector>

#include "address_space/node_provider_static/node_provider_static.h"

namespace velmora::testing {

inline ui::SharedDataValue Dv(ua::Variant v, uint8_t mask = 0x01) {
    ui::SharedDataValue d;
    d.EncodingMask = mask;
    d.Value = std::make_shared<const ua::Variant>(std::move(v));
    return d;
}

// The empty value every absent node or attribute reads as.
inline void ExpectEmpty(const ui::SharedDataValue& d, const std::string& what) {
    EXPECT_EQ(d.EncodingMask.Bits, 0) << what;
    EXPECT_EQ(d.Value, nullptr) << what;
    EXPECT_EQ(d.Status.Code, 0u) << what;
    EXPECT_TRUE(d.SourceTimestamp == opc::ZeroDate) << what;
    EXPECT_TRUE(d.ServerTimestamp == opc::ZeroDate) << what;
    EXPECT_EQ(d.SourceTimestamp.Ticks(), 0) << what;
    EXPECT_EQ(d.SourcePicoseconds, 0) << what;
    EXPECT_EQ(d.ServerPicoseconds, 0) << what;
}

// "<type> <inverse|forward> <target>" per reference, for readable comparisons.
inline std::vector<std::string> RefTexts(const ui::ReferenceList& refs) {
    std::vector<std::string> r;
    for (const auto& x : refs)
        r.push_back(x.ReferenceTypeId.String() + (x.IsInverse ? " inverse " : " forward ") + x.TargetId.String());
    return r;
}

// A namespace that records every store call in order, then passes it on.
class RecordingNamespace final : public ui::Namespace {
public:
    std::shared_ptr<node_provider_static::Namespace> Inner = node_provider_static::New(16);
    std::vector<std::string> Calls;  // "set <node> <attr>" or "refs <node> <count>"

    ui::SharedDataValue Attribute(const ua::NodeId& id, ui::AttributeId a) const override { return Inner->Attribute(id, a); }
    void SetAttribute(const ua::NodeId& id, ui::AttributeId a, ui::SharedDataValue dv) override {
        Calls.push_back("set " + id.String() + " " + std::to_string(static_cast<uint32_t>(a)));
        Inner->SetAttribute(id, a, std::move(dv));
    }
    ui::ReferenceList References(const ua::NodeId& id) const override { return Inner->References(id); }
    void AppendReferences(const ua::NodeId& id, std::span<const tns::ReferenceNode> refs) override {
        Calls.push_back("refs " + id.String() + " " + std::to_string(refs.size()));
        Inner->AppendReferences(id, refs);
    }
    void Delete(const ua::NodeId& id) override { Inner->Delete(id); }
};

}  // namespace velmora::testing
