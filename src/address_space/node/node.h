#pragma once
// Folder records for node builders.
#include "messages/tns/nodes.h"

namespace velmora::node {

// "ns=<index>;s=<name>", or "s=<name>" for namespace 0; the name is used as it stands,
// without escaping.
ua::NodeId browseNameToNodeId(const ua::QualifiedName& browseName);

// An Object of type FolderType (one HasTypeDefinition reference to "i=61") named by the
// browse name, not yet stored: store it with SetObjectNode and link it with Organize.
tns::ObjectNode NewFolder(const ua::QualifiedName& browseName);

}  // namespace velmora::node
