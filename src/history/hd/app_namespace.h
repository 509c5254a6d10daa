#pragma once
// The node store of an application, for back ends that look up a node's attributes.
#include <memory>

#include "address_space/ui/history_database.h"
#include "address_space/ui/namespace.h"

namespace velmora::hd {

// The namespace of the application's address space; null when the application, its
// address space or its namespace is missing.
std::shared_ptr<ui::Namespace> NamespaceOf(const ui::ApplicationRef& app);

}  // namespace velmora::hd
