#pragma once
// The server's address space: the namespace table behind a lock that guards only that
// reference, and the node store, which is set once when the object is made and locks
// itself.
#include <memory>

#include "address_space/ui/address_space.h"
#include "address_space/ui/rw_mutex.h"
#include "address_space/ui/subtype_cache.h"

namespace velmora::address_space {

// Namespace indexes are UInt16 and 65535 is not one.
inline constexpr size_t MaxNamespaces = 65535;

class AddressSpace final : public ui::AddressSpace {
public:
    explicit AddressSpace(std::shared_ptr<ui::Namespace> ns);

    const std::shared_ptr<ui::Namespace>& Namespace() const override { return namespace_; }
    ui::NamespaceTable NamespaceArray() const override;
    ui::NamespaceIndexResult NamespaceIndex(std::string_view uri) const override;
    // The list is taken over without a copy (move it in) and shortened in place.
    // Also forgets the subtype answers, which depend on the table through namespace URIs.
    void SetNamespaceArray(std::vector<std::string> uris) override;
    ui::SubtypeCache* Subtypes() const override { return &subtypes_; }

private:
    // Lock order: a leaf lock; nothing is called while it is held.
    mutable ui::RwMutex mu_;
    ui::NamespaceTable namespaceArray_;
    // Never replaced, so read without the lock.
    const std::shared_ptr<ui::Namespace> namespace_;
    mutable ui::SubtypeCache subtypes_;  // locks itself; never used under mu_
};

std::shared_ptr<AddressSpace> New(std::shared_ptr<ui::Namespace> ns);

}  // namespace velmora::address_space
