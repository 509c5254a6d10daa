/*
 * Walks a condition tree bottom-up against one document and reduces it to a boolean or an error.
 * Literal nodes and fields found in the document become small tagged values, and each operator
 * checks the kinds of its two operands before it combines them, so a mismatch is an error and not
 * a silent conversion. The first error ends the walk and is passed up unchanged. Patterns written
 * in the condition arrive already compiled on their operator node, through the same bounded
 * compile step that is used here for patterns known only at evaluation time.
 */
#include "store/pdb/conditions/evaluate.h"

#include <algorithm>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "store/pdb/cust_error/cust_error.h"

namespace velmora::pdb::conditions {
namespace {

// A literal met during evaluation: a view of a literal node of the tree, of a value of
// the document, or an operator's boolean result. Both the tree and the document outlive
// the evaluation, so nothing is copied.
struct Lit {
    // Selects which of the fields below is meaningful. The Boolean default lets code that produces
    // a boolean set only B.
    NodeKind Kind = NodeKind::Boolean;
    bool B = false;
    double N = 0;
    // Set only when Kind is String; Texts and Numbers likewise belong to the two slice kinds.
    // Check Kind before dereferencing any of the three.
    const std::string* S = nullptr;
    const std::vector<std::string>* Texts = nullptr;
    const std::vector<double>* Numbers = nullptr;
};

Lit Bool(bool b) {
    Lit l;
    l.B = b;
    return l;
}

// Renders an operand for error messages only; no comparison works on this form.
std::string Text(const Lit& l) {
    switch (l.Kind) {
        case NodeKind::Boolean: return l.B ? "true" : "false";
        case NodeKind::Number: return FormatNumber(l.N);
        case NodeKind::String: return QuoteText(*l.S);
        case NodeKind::SliceString: return FormatTexts(*l.Texts);
        case NodeKind::SliceNumber: return FormatNumbers(*l.Numbers);
        default: return "";
    }
}

using Result = std::expected<Lit, Error>;

std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error::Text(std::move(text))); }

// The cases follow the order of the alternatives in Value's variant, so a change of that order
// must be repeated here.
std::string_view ValueKind(const Value& v) {
    switch (v.V.index()) {
        case 0: return "null";
        case 1: return "boolean";
        case 2: return "number";
        case 3: return "text";
        case 4: return "list";
        default: return "map";
    }
}

// Only booleans, numbers and texts become operands. A null, list or map fails like a missing key
// does, though with another message, so a list operand can come only from a literal in the
// condition.
Result Lookup(const VarRef& ref, const Doc& doc) {
    auto it = doc.find(ref.Val);
    if (it == doc.end()) return Fail("argument: " + ref.Val + " not found");
    const Value& v = it->second;
    Lit l;
    if (const bool* b = v.Bool()) {
        l.B = *b;
    } else if (const double* d = v.Number()) {
        l.Kind = NodeKind::Number;
        l.N = *d;
    } else if (const std::string* s = v.Text()) {
        l.Kind = NodeKind::String;
        l.S = s;
    } else {
        return Fail("unsupported argument " + ref.Val + " type: " + std::string(ValueKind(v)));
    }
    return l;
}

// Both kinds are checked before the operator is looked at, so false AND a number is an error
// although the left side alone would settle the result.
Result ApplyLogic(Token op, const Lit& l, const Lit& r) {
    if (l.Kind != NodeKind::Boolean) return Fail("literal is not a boolean: " + Text(l));
    if (r.Kind != NodeKind::Boolean) return Fail("literal is not a boolean: " + Text(r));
    switch (op) {
        case Token::And: return Bool(l.B && r.B);
        case Token::Or: return Bool(l.B || r.B);
        case Token::Xor: return Bool(l.B != r.B);
        default: return Bool(!(l.B && r.B));  // NAND
    }
}

// == and !=; a list on the left is unequal to anything, without an error.
Result ApplyEqual(bool negate, const Lit& l, const Lit& r) {
    bool eq = false;
    switch (l.Kind) {
        case NodeKind::String:
            if (r.Kind != NodeKind::String) return Fail("cannot compare string with non-string");
            eq = *l.S == *r.S;
            break;
        case NodeKind::Number:
            if (r.Kind != NodeKind::Number) return Fail("cannot compare number with non-number");
            eq = l.N == r.N;
            break;
        case NodeKind::Boolean:
            if (r.Kind != NodeKind::Boolean) {
                return Fail(negate ? "cannot compare boolean with non-boolean" : "Cannot compare boolean with non-boolean");
            }
            eq = l.B == r.B;
            break;
        default:
            break;
    }
    // Comparing with negate flips the result for !=: equal operands give true != true, which is
    // false. A list on the left keeps eq false, so == yields false and != yields true.
    return Bool(eq != negate);
}

// Orders numbers only; two texts are refused, not compared alphabetically.
Result ApplyOrder(Token op, const Lit& l, const Lit& r) {
    if (l.Kind != NodeKind::Number) return Fail("literal is not a number: " + Text(l));
    if (r.Kind != NodeKind::Number) return Fail("literal is not a number: " + Text(r));
    switch (op) {
        case Token::Lt: return Bool(l.N < r.N);
        case Token::Lte: return Bool(l.N <= r.N);
        case Token::Gt: return Bool(l.N > r.N);
        default: return Bool(l.N >= r.N);
    }
}

RE2::Options PatternOptions() {
    RE2::Options opts;
    // A bad pattern is reported through the returned error, so RE2 need not log it as well.
    opts.set_log_errors(false);
    opts.set_max_mem(kPatternMaxMem);
    return opts;
}

// Why a compiled pattern cannot be used: beyond the bounds, or not compiled.
Error PatternError(const RE2& re) {
    // Must come before the size check, since a pattern that failed to compile has no program to
    // measure. A program of exactly 10000 passes and 10001 is refused.
    if (!re.ok()) {
        if (re.error_code() == RE2::ErrorPatternTooLarge) return cust_error::PatternTooLarge();
        return Error::Text(re.error());
    }
    if (re.ProgramSize() > kMaxProgramSize) return cust_error::PatternTooLarge();
    return {};
}

Result ApplyMatch(const BinaryExpr& e, const Lit& l, const Lit& r) {
    if (l.Kind != NodeKind::String) return Fail("literal is not a string: " + Text(l));
    if (r.Kind != NodeKind::String) return Fail("literal is not a string: " + Text(r));
    bool found;
    // Regex is also empty for a literal pattern that did not compile while parsing; it is compiled
    // again below, and that is where its error surfaces.
    if (e.Regex) {
        found = RE2::PartialMatch(*l.S, *e.Regex);
    } else {
        // A pattern taken from the document, compiled for this evaluation alone.
        if (r.S->size() > kMaxPatternLength) return std::unexpected(cust_error::PatternTooLarge());
        RE2 re(*r.S, PatternOptions());
        if (Error err = PatternError(re)) return std::unexpected(err);
        found = RE2::PartialMatch(*l.S, re);
    }
    return Bool(found != (e.Op == Token::Neregex));
}

// The left kind decides which list kind is required: text in texts, number in numbers, by exact
// equality. A boolean or a list on the left is an error. For NOT IN, 3 against [1, 3] is found,
// and true != true gives false.
Result ApplyIn(bool negate, const Lit& l, const Lit& r) {
    bool found;
    if (l.Kind == NodeKind::String) {
        if (r.Kind != NodeKind::SliceString) return Fail("literal is not a slice of string: " + Text(r));
        found = std::find(r.Texts->begin(), r.Texts->end(), *l.S) != r.Texts->end();
    } else if (l.Kind == NodeKind::Number) {
        if (r.Kind != NodeKind::SliceNumber) return Fail("literal is not a slice of float64: " + Text(r));
        found = std::find(r.Numbers->begin(), r.Numbers->end(), l.N) != r.Numbers->end();
    } else {
        return Fail("can not evaluate Literal of unknow type " + Text(l) + " " + std::string(NodeTypeName(l.Kind)));
    }
    return Bool(found != negate);
}

Result Apply(const BinaryExpr& e, const Lit& l, const Lit& r) {
    switch (e.Op) {
        case Token::And:
        case Token::Or:
        case Token::Xor:
        case Token::Nand: return ApplyLogic(e.Op, l, r);
        case Token::Eq: return ApplyEqual(false, l, r);
        case Token::Neq: return ApplyEqual(true, l, r);
        case Token::Lt:
        case Token::Lte:
        case Token::Gt:
        case Token::Gte: return ApplyOrder(e.Op, l, r);
        case Token::Eregex:
        case Token::Neregex: return ApplyMatch(e, l, r);
        case Token::In: return ApplyIn(false, l, r);
        case Token::NotIn: return ApplyIn(true, l, r);
        default: return Fail("unsupported operator: " + std::string(String(e.Op)));
    }
}

// Recursion is bounded by the parser's depth limit.
Result EvaluateSubtree(const Expr& e, const Doc& doc) {
    Lit l;
    switch (e.Kind) {
        case NodeKind::Paren: return EvaluateSubtree(*static_cast<const ParenExpr&>(e).Inner, doc);
        case NodeKind::Binary: {
            const auto& b = static_cast<const BinaryExpr&>(e);
            // A failing left side returns before the right is evaluated, so its error wins when
            // both would fail. A left side that succeeds never skips the right: true OR a missing
            // field is an error.
            auto left = EvaluateSubtree(*b.LHS, doc);
            if (!left) return left;
            auto right = EvaluateSubtree(*b.RHS, doc);
            if (!right) return right;
            return Apply(b, *left, *right);
        }
        case NodeKind::VarRef: return Lookup(static_cast<const VarRef&>(e), doc);
        case NodeKind::Boolean: l.B = static_cast<const BooleanLiteral&>(e).Val; break;
        case NodeKind::Number: l.N = static_cast<const NumberLiteral&>(e).Val; break;
        case NodeKind::String: l.S = &static_cast<const StringLiteral&>(e).Val; break;
        case NodeKind::SliceString: l.Texts = &static_cast<const SliceStringLiteral&>(e).Val; break;
        case NodeKind::SliceNumber: l.Numbers = &static_cast<const SliceNumberLiteral&>(e).Val; break;
    }
    // Reached by literal nodes only, whose node kind doubles as the operand kind; the cases above
    // fill in just the matching value.
    l.Kind = e.Kind;
    return l;
}

}  // namespace

// The result is shared so that the parser can keep it on the operator node and reuse it for every
// document. The parser also tells the errors apart: too large fails the parse, anything else waits
// for evaluation.
std::expected<std::shared_ptr<const RE2>, Error> CompilePattern(std::string_view pattern) {
    if (pattern.size() > kMaxPatternLength) return std::unexpected(cust_error::PatternTooLarge());
    auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), PatternOptions());
    if (Error err = PatternError(*re)) return std::unexpected(err);
    return re;
}

std::expected<bool, Error> Evaluate(const Expr* expr, const Doc& doc) {
    if (expr == nullptr) return std::unexpected(Error::Text("provided expression is nil"));
    auto r = EvaluateSubtree(*expr, doc);
    if (!r) return std::unexpected(r.error());
    // There is no truthiness: a condition that is just 5 or a text field fails, while a lone
    // boolean field is a valid condition.
    if (r->Kind != NodeKind::Boolean) {
        return std::unexpected(Error::Text("unexpected result of the root expression: " +
                                           std::string(NodeTypeName(r->Kind)) + "{" + Text(*r) + "}"));
    }
    return r->B;
}

}  // namespace velmora::pdb::conditions
