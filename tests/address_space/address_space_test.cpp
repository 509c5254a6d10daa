/*
 * Checks the namespace table of an address space: looking up an index by URI, the limit on its
 * length, and the sharing of the stored list with its readers. Each test builds its own address
 * space over a small static namespace and replaces the table through SetNamespaceArray.
 */
#include <gtest/gtest.h>

#include "address_space/address_space/address_space.h"
#include "address_space/store_helpers.h"

namespace velmora {
namespace {

constexpr const char* StandardUri = "http://opcfoundation.org/UA/";

TEST(NamespaceTable, LookupIsFirstHitAndByteExact) {
    auto as = address_space::New(node_provider_static::New(1));
    EXPECT_FALSE(as->NamespaceIndex(StandardUri).Found) << "empty table";
    EXPECT_EQ(as->NamespaceArray()->size(), 0u);

    as->SetNamespaceArray({StandardUri, "urn:host:velmora", "urn:dup", "urn:dup"});
    struct Case {
        const char* uri;
        uint16_t index;
        bool found;
    };
    // A miss also reports index 0, the index of the first entry, so only Found tells the two
    // apart.
    const Case cases[] = {
        {StandardUri, 0, true},
        {"urn:host:velmora", 1, true},
        {"urn:dup", 2, true},  // the lower of two equal entries
        {"URN:host:velmora", 0, false},
        {"http://opcfoundation.org/UA", 0, false},
        {"http://opcfoundation.org/UA//", 0, false},
        {" urn:dup", 0, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        const auto r = as->NamespaceIndex(c.uri);
        EXPECT_EQ(r.Index, c.index) << '"' << c.uri << '"';
        EXPECT_EQ(r.Found, c.found) << '"' << c.uri << '"';
    }
}

TEST(NamespaceTable, KeepsAtMost65535Entries) {
    auto as = address_space::New(node_provider_static::New(1));
    std::vector<std::string> uris;
    for (int i = 0; i < 70000; ++i) uris.push_back("urn:n" + std::to_string(i));
    // Taken before the move: moving a vector hands over its buffer, so an unchanged address proves
    // that no string was copied.
    const std::string* firstEntry = uris.data();
    as->SetNamespaceArray(std::move(uris));
    const ui::NamespaceTable table = as->NamespaceArray();
    EXPECT_EQ(table->size(), 65535u);
    EXPECT_EQ(table->data(), firstEntry) << "the list is taken over, not copied";
    EXPECT_EQ(as->NamespaceArray(), table) << "every reader gets the stored table itself";
    // 65535 entries have the indexes 0 to 65534, so this is the last one kept and the next URI is
    // cut off.
    EXPECT_EQ(as->NamespaceIndex("urn:n65534").Index, 65534);
    EXPECT_TRUE(as->NamespaceIndex("urn:n65534").Found);
    EXPECT_FALSE(as->NamespaceIndex("urn:n65535").Found);
}

TEST(NamespaceTable, HandsOutTheNamespaceItHolds) {
    auto ns = node_provider_static::New(1);
    auto as = address_space::New(ns);
    EXPECT_EQ(as->Namespace(), ns);
}

}  // namespace
}  // namespace velmora
