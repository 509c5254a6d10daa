#pragma once
// Questions answered from the type hierarchy in the node store: subtypes of reference
// types, the built-in type behind a DataType, and expanded ids made local. The
// hierarchy is read along the first inverse HasSubtype ("i=45") reference of each node.
// Every walk is bounded, so cycles and overlong chains end in an orderly "no"; each
// step is a separately locked read of the store. Subtype answers are kept in the address
// space's cache (subtype_cache.h) until a HasSubtype reference is added, a node's list is
// removed or the namespace table is replaced.
#include <cstdint>

#include "address_space/ui/address_space.h"
#include "types/uatype/uatype.h"

namespace velmora::ui {

// "i=1" to "i=25" give their built-in type, "i=29" (Enumeration) gives Int32, every
// other text (compared exactly) 0.
uatype::UAType DataTypeToUAType(const ua::NodeId& dataType);

struct UnexpandedResult {
    ua::NodeId NodeId;
    bool Found = false;  // false when a namespace URI is not in the table
};
// The id in canonical form without server index, its namespace URI (if any) replaced
// by the table's index for it.
UnexpandedResult Unexpanded(const AddressSpace& as, const ua::ExpandedNodeId& id);
// The same id written into `out`, whose room a caller walking many references reuses;
// false when a namespace URI is not in the table.
bool UnexpandInto(const AddressSpace& as, const ua::ExpandedNodeId& id, ua::NodeId& out);

// Whether `supertype` is a proper ancestor of `subtype`, within 1025 steps (IsSubtype)
// or 1024 steps (IsSubtype0). A type is not its own subtype unless a cycle leads back.
bool IsSubtype(const AddressSpace& as, const ua::NodeId& subtype, const ua::NodeId& supertype);
bool IsSubtype0(const AddressSpace& as, const ua::NodeId& subtype, const ua::NodeId& supertype);

struct VariantTypeResult {
    uatype::UAType Type;
    bool Found = false;
};
// The built-in type of the DataType or of its nearest built-in ancestor, looking at no
// more than `limit` DataTypes (none for a limit of 0 or less).
VariantTypeResult FindVariantType(const AddressSpace& as, const ua::NodeId& dataType, int limit);

}  // namespace velmora::ui
