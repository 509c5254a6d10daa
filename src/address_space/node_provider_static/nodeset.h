#pragma once
// Loading a NodeSet document into a namespace: every node converted and stored class by
// class (Objects, Variables, Methods, Views, ObjectTypes, VariableTypes, DataTypes,
// ReferenceTypes, each list in document order), then the forward twin of every inverse
// reference added.
//
// Outcomes: success (every node stored, every twin added); a reading failure (XML or a
// value text that does not parse) leaves the namespace unchanged; a conversion failure
// leaves the nodes converted before the failing one stored, without any twins. A node
// whose failure is its own (IsNodeLocal of the conversion) is only left out: the rest is
// stored with its twins, and the load's error joins the errors of the nodes left out,
// each naming its node. Nothing already in the namespace is cleared first.
#include <string_view>

#include "address_space/ui/namespace.h"
#include "address_space/uanodesetxsd/uanodesetxsd.h"
#include "platform/error.h"

namespace velmora::node_provider_static {

// Reads the document element of `document` into a UANodeSet and loads it (Load).
[[nodiscard]] Error UnmarshalXML(ui::Namespace& ns, std::string_view document);

// Fills the set's defaults and replaces its aliases, creates the stores a
// node_provider_static namespace still lacks (sized for the set's node count), then
// stores the nodes as Set does and, when that succeeded, adds the twins as Add does.
// Each node's record is released as soon as it is stored, so the namespace grows into
// the memory the records leave.
[[nodiscard]] Error Load(ui::Namespace& ns, uanodesetxsd::UANodeSet set);

// Converts and stores every node; the first conversion error is returned at once, the
// nodes stored before it stay (nodes that fail alone are left out and reported at the
// end).
[[nodiscard]] Error Set(ui::Namespace& ns, const uanodesetxsd::UANodeSet& set);

// For every node, in the order of Set, adds to the targets of its inverse references
// (other than HasModellingRule and HasTypeDefinition) the forward twin they still lack.
// Gives the number of twins added.
uint64_t Add(ui::Namespace& ns, const uanodesetxsd::UANodeSet& set);

}  // namespace velmora::node_provider_static
