#pragma once
// Evaluates a parsed condition for one document. Both sides of every operator are always
// evaluated; a field name is one key of the document's top-level map. The tree is only
// read, so one tree may be evaluated by several threads at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "store/pdb/conditions/ast.h"
#include "store/pdb/value.h"

namespace velmora::pdb::conditions {

// What one regular expression of a condition may cost. A where text comes from outside,
// and a long alternation compiles to a program that RE2's automaton cannot keep in its
// memory, so every match would then walk the whole program for every byte of the text:
// seconds per document.
inline constexpr size_t kMaxPatternLength = 4096;  // bytes of one pattern's text
inline constexpr int kMaxProgramSize = 10000;      // RE2's size of one compiled pattern
// The memory RE2 may spend on one pattern: its program and the cache of its automaton.
inline constexpr int64_t kPatternMaxMem = int64_t{8} << 20;
// Bytes of all the literal patterns of one condition together.
inline constexpr size_t kMaxPatternsLength = 16384;

// `pattern` compiled within the bounds above; cust_error::PatternTooLarge when it is
// beyond them, the regular-expression error when it does not compile.
std::expected<std::shared_ptr<const re2::RE2>, Error> CompilePattern(std::string_view pattern);

// The condition's value for the document. Any error means the document does not match;
// the result must be a boolean.
std::expected<bool, Error> Evaluate(const Expr* expr, const Doc& doc);

}  // namespace velmora::pdb::conditions
