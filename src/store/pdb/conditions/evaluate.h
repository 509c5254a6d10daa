#pragma once
// Evaluates a parsed condition for one document. Both sides of every operator are always
// evaluated; a field name is one key of the document's top-level map. The tree is only
// read, so one tree may be evaluated by several threads at once.
#include <expected>

#include "platform/error.h"
#include "store/pdb/conditions/ast.h"
#include "store/pdb/value.h"

namespace velmora::pdb::conditions {

// The condition's value for the document. Any error means the document does not match;
// the result must be a boolean.
std::expected<bool, Error> Evaluate(const Expr* expr, const Doc& doc);

}  // namespace velmora::pdb::conditions
