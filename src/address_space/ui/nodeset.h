#pragma once
// Loading a NodeSet XML file (the standard nodeset of namespace 0 among them) into the
// server's namespace.
#include <string>

#include "address_space/ui/namespace.h"
#include "platform/error.h"

namespace velmora::ui {

// Reads the file named by `path` and loads its nodes (node_provider_static/nodeset.h
// tells the outcomes). A file that cannot be opened gives "open <path>: <reason>" and
// leaves the namespace untouched; a reading or conversion error comes back as it is,
// joined with the error of closing the file when that failed too.
[[nodiscard]] velmora::Error UnmarshalNodeSet(Namespace& ns, const std::string& path);

}  // namespace velmora::ui
