#pragma once
// The address space: the namespace table (entry i is the URI of namespace index i) and
// the one namespace that holds the nodes of every index.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "address_space/ui/namespace.h"

namespace velmora::ui {

class SubtypeCache;

// The table as handed over: shared, never changed once set.
using NamespaceTable = std::shared_ptr<const std::vector<std::string>>;

struct NamespaceIndexResult {
    uint16_t Index = 0;  // 0 also when not found: only Found tells that from namespace 0
    bool Found = false;
};

class AddressSpace {
public:
    virtual ~AddressSpace() = default;
    // The node store, fixed when the address space is made: the reference stays valid as
    // long as the address space, so a caller that holds the address space need not copy it
    // (a read hook asks for it on every read).
    virtual const std::shared_ptr<ui::Namespace>& Namespace() const = 0;
    // Never null; an empty table when none was set.
    virtual NamespaceTable NamespaceArray() const = 0;
    // The first entry equal to the URI byte for byte.
    virtual NamespaceIndexResult NamespaceIndex(std::string_view uri) const = 0;
    // Keeps the first 65535 URIs (indexes 0 to 65534); the rest is dropped.
    virtual void SetNamespaceArray(std::vector<std::string> uris) = 0;
    // Where the subtype walks keep their answers (type_queries.h), or nullptr when this
    // address space keeps none.
    virtual SubtypeCache* Subtypes() const { return nullptr; }
};

}  // namespace velmora::ui
