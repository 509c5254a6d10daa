#pragma once
// The expression tree of a parsed condition. A tree is built once per request and then
// only read: several threads may evaluate one tree at once.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/pdb/conditions/token.h"

namespace re2 {
class RE2;
}

namespace velmora::pdb::conditions {

enum class NodeKind {
    Binary,
    Paren,
    VarRef,
    String,
    Number,
    Boolean,
    SliceString,
    SliceNumber,
};

struct Expr {
    explicit Expr(NodeKind k) : Kind(k) {}
    virtual ~Expr() = default;
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;

    // The node's text form, as the evaluator's messages print it.
    virtual std::string String() const = 0;

    const NodeKind Kind;
    // Levels of the tree from this node down, itself included; the parser keeps it below
    // its depth limit, so that walking a tree recursively cannot exhaust the stack.
    size_t Height = 1;
};

using ExprPtr = std::unique_ptr<Expr>;

struct BinaryExpr final : Expr {
    BinaryExpr(Token op, ExprPtr lhs, ExprPtr rhs);
    std::string String() const override;

    Token Op;
    ExprPtr LHS;
    ExprPtr RHS;
    // For =~ and !~ with a literal pattern on the right: the pattern compiled once at
    // parse time (a pattern that does not compile is left to the evaluation, which
    // reports its error).
    std::shared_ptr<const re2::RE2> Regex;
};

struct ParenExpr final : Expr {
    explicit ParenExpr(ExprPtr inner);
    std::string String() const override;

    ExprPtr Inner;
};

struct VarRef final : Expr {
    explicit VarRef(std::string name) : Expr(NodeKind::VarRef), Val(std::move(name)) {}
    std::string String() const override;

    std::string Val;
};

struct StringLiteral final : Expr {
    explicit StringLiteral(std::string v) : Expr(NodeKind::String), Val(std::move(v)) {}
    std::string String() const override;

    std::string Val;
};

struct NumberLiteral final : Expr {
    explicit NumberLiteral(double v) : Expr(NodeKind::Number), Val(v) {}
    std::string String() const override;

    double Val;
};

struct BooleanLiteral final : Expr {
    explicit BooleanLiteral(bool v) : Expr(NodeKind::Boolean), Val(v) {}
    std::string String() const override;

    bool Val;
};

struct SliceStringLiteral final : Expr {
    explicit SliceStringLiteral(std::vector<std::string> v) : Expr(NodeKind::SliceString), Val(std::move(v)) {}
    std::string String() const override;

    std::vector<std::string> Val;
};

struct SliceNumberLiteral final : Expr {
    explicit SliceNumberLiteral(std::vector<double> v) : Expr(NodeKind::SliceNumber), Val(std::move(v)) {}
    std::string String() const override;

    std::vector<double> Val;
};

// The pieces of the text forms, shared with the evaluator's messages.
std::string QuoteText(std::string_view s);                    // "a\"b" with \n, \\ and \" escaped
std::string FormatNumber(double v);                           // three decimals: 5.000
std::string FormatTexts(const std::vector<std::string>& v);   // [a b]
std::string FormatNumbers(const std::vector<double>& v);      // [1 2.5]
std::string_view NodeTypeName(NodeKind k);                    // StringLiteral, BinaryExpr, ...

}  // namespace velmora::pdb::conditions
