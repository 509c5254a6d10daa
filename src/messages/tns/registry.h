#pragma once
// New: the registry of the records and built-in values that can arrive as bodies, keyed
// by the text of their encoding identifier.
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "types/opc/ua.h"
#include "types/ua/node_id.h"

namespace velmora::tns {

using Factory = std::unique_ptr<opc::UA> (*)();

struct RegistryEntry {
    std::string_view Id;
    Factory Make;
};

// A fresh, empty value of the type registered for `nodeId`. The text is compared as it
// stands, byte for byte: "ns=0;i=631" and "i=0631" are not "i=631". An unknown id fails
// with "new: invalid nodeId <id>".
[[nodiscard]] std::expected<std::unique_ptr<opc::UA>, Error> New(const ua::NodeId& nodeId);

// Every registered identifier, sorted by text.
std::span<const RegistryEntry> RegisteredIds();

}  // namespace velmora::tns
