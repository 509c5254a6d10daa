#include "address_space/address_space/address_space.h"

#include <mutex>
#include <shared_mutex>

namespace velmora::address_space {

AddressSpace::AddressSpace(std::shared_ptr<ui::Namespace> ns)
    : namespaceArray_(std::make_shared<const std::vector<std::string>>()), namespace_(std::move(ns)) {}

std::shared_ptr<AddressSpace> New(std::shared_ptr<ui::Namespace> ns) { return std::make_shared<AddressSpace>(std::move(ns)); }

ui::NamespaceTable AddressSpace::NamespaceArray() const {
    std::shared_lock lock(mu_);
    return namespaceArray_;
}

ui::NamespaceIndexResult AddressSpace::NamespaceIndex(std::string_view uri) const {
    std::shared_lock lock(mu_);
    const auto& table = *namespaceArray_;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i] == uri) return {static_cast<uint16_t>(i), true};
    }
    return {};
}

void AddressSpace::SetNamespaceArray(std::vector<std::string> uris) {
    if (uris.size() > MaxNamespaces) uris.resize(MaxNamespaces);
    auto table = std::make_shared<const std::vector<std::string>>(std::move(uris));
    ui::NamespaceTable old;  // the last holder of the old table frees it outside the lock
    {
        std::unique_lock lock(mu_);
        old = std::exchange(namespaceArray_, std::move(table));
    }
    subtypes_.Invalidate();  // after the new table is in place, so no walk stores an answer from the old one under the new epoch
}

}  // namespace velmora::address_space
