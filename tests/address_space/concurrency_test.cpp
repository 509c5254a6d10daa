// Readers and writers over one namespace and address space at once. Under the
// ThreadSanitizer build this is the race check of the stores' locking; under the normal
// build it checks that readers only ever see whole values and growing lists.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "address_space/address_space/address_space.h"
#include "address_space/node_attribute_provider/get.h"
#include "address_space/node_attribute_provider/set.h"
#include "address_space/store_helpers.h"
#include "address_space/ui/type_queries.h"

namespace velmora {
namespace {

using A = ui::AttributeId;

constexpr int Nodes = 200;
constexpr int WritesPerWriter = 3000;

ua::NodeId Id(int i) { return ua::NodeId("ns=1;i=" + std::to_string(i)); }

TEST(NodeStoreConcurrency, EightReadersTwoWriters) {
    auto ns = node_provider_static::New(Nodes);
    auto as = address_space::New(ns);
    as->SetNamespaceArray({"http://opcfoundation.org/UA/", "urn:velmora"});
    for (int i = 0; i < Nodes; ++i) {
        node_attribute_provider::set::NodeClass(*ns, Id(i), node_class::NodeClass::Variable);
        node_attribute_provider::set::Attribute(*ns, Id(i), A::Value, ua::Variant::Scalar(0.0));
        // A HasSubtype chain, so the type walks read while lists grow.
        const tns::ReferenceNode up = ui::NewReference("i=45", true, ua::ExpandedNodeId(Id(i + 1).String()));
        ns->AppendReferences(Id(i), std::span(&up, 1));
    }

    std::atomic<int> writersLeft{2};
    std::atomic<int64_t> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < 2; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < WritesPerWriter; ++i) {
                    const ua::NodeId id = Id((i * 7 + w) % Nodes);
                    switch (i % 4) {
                        case 0: ns->SetAttribute(id, A::Value, testing::Dv(ua::Variant::Scalar(double(i)))); break;
                        case 1: node_attribute_provider::set::Attribute(*ns, id, A::Value, ua::Variant::Scalar(double(i))); break;
                        case 2: {
                            const tns::ReferenceNode r = ui::NewReference("i=47", false, ua::ExpandedNodeId(std::to_string(i)));
                            ns->AppendReferences(id, std::span(&r, 1));
                            break;
                        }
                        default:
                            // New nodes grow (and rehash) both maps.
                            node_attribute_provider::set::NodeClass(*ns, Id(Nodes + w * WritesPerWriter + i),
                                                                    node_class::NodeClass::Object);
                            if (i % 400 == 3) as->SetNamespaceArray({"http://opcfoundation.org/UA/", "urn:velmora", std::to_string(i)});
                    }
                }
                writersLeft.fetch_sub(1);
            });
        }
        for (int r = 0; r < 8; ++r) {
            threads.emplace_back([&, r] {
                std::vector<size_t> seen(Nodes, 0);
                int64_t rounds = 0;
                while (writersLeft.load() > 0 || rounds < 200) {
                    const int n = static_cast<int>((rounds * 13 + r) % Nodes);
                    const ui::SharedDataValue v = ns->Attribute(Id(n), A::Value);
                    if (!v.Value || !v.Value->First<double>()) failures.fetch_add(1);
                    const ui::ReferenceList refs = ns->References(Id(n));
                    if (refs.size() < seen[n] || refs.empty() || refs[0].ReferenceTypeId.String() != "i=45") failures.fetch_add(1);
                    seen[n] = refs.size();
                    size_t chars = 0;
                    for (const auto& x : refs) chars += x.TargetId.String().size();
                    if (chars == 0) failures.fetch_add(1);
                    if (node_attribute_provider::get::NodeClass(*ns, Id(n)) != node_class::NodeClass::Variable) failures.fetch_add(1);
                    if (!as->NamespaceIndex("urn:velmora").Found || as->NamespaceArray()->size() < 2) failures.fetch_add(1);
                    if (rounds % 50 == 0 && !ui::IsSubtype(*as, Id(n), Id(Nodes))) failures.fetch_add(1);
                    ++rounds;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    size_t appended = 0;
    for (int i = 0; i < Nodes; ++i) appended += ns->References(Id(i)).size() - 1;
    EXPECT_EQ(appended, size_t{2 * WritesPerWriter / 4}) << "no append is lost";
}

}  // namespace
}  // namespace velmora
