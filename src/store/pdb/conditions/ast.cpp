/*
 * Builds the inner nodes of a condition tree and turns any node back into text. Inner nodes print
 * by recursing into their children, while leaves go through the shared quoting and number helpers.
 * Heights are summed from the children upward during construction, so children must exist before
 * their parent and must not be null.
 */
#include "store/pdb/conditions/ast.h"

#include <algorithm>
#include <charconv>
#include <cstdio>


namespace velmora::pdb::conditions {

BinaryExpr::BinaryExpr(Token op, ExprPtr lhs, ExprPtr rhs)
    : Expr(NodeKind::Binary), Op(op), LHS(std::move(lhs)), RHS(std::move(rhs)) {
    // Reads the members because the parameters have been moved from. A leaf (1) beside a
    // parenthesised leaf (2) gives 3.
    Height = 1 + std::max(LHS->Height, RHS->Height);
}

std::string BinaryExpr::String() const {
    std::string out = LHS->String();
    out += ' ';
    // Qualified, as the member String would otherwise hide the free function for tokens.
    out += conditions::String(Op);
    out += ' ';
    out += RHS->String();
    return out;
}

ParenExpr::ParenExpr(ExprPtr inner) : Expr(NodeKind::Paren), Inner(std::move(inner)) { Height = 1 + Inner->Height; }

std::string ParenExpr::String() const { return "(" + Inner->String() + ")"; }

std::string VarRef::String() const {
    // The empty check is needed because all_of is true for an empty range. Digits count as not
    // plain: a.b prints bare, x1 prints in quotes.
    bool plain = !Val.empty() && std::all_of(Val.begin(), Val.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
    });
    return plain ? Val : QuoteText(Val);
}

std::string StringLiteral::String() const { return QuoteText(Val); }
std::string NumberLiteral::String() const { return FormatNumber(Val); }
std::string BooleanLiteral::String() const { return Val ? "true" : "false"; }
std::string SliceStringLiteral::String() const { return FormatTexts(Val); }
std::string SliceNumberLiteral::String() const { return FormatNumbers(Val); }

std::string QuoteText(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    // Only newline, backslash and quote are escaped; other bytes, such as tabs or UTF-8, pass
    // through unchanged.
    for (char c : s) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string FormatNumber(double v) {
    // The widest double in fixed notation has 309 integer digits.
    char buf[400];
    // Sign, 309 digits, point, three decimals and the terminator make 315 bytes, so 400 never
    // truncates.
    int n = std::snprintf(buf, sizeof buf, "%.3f", v);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string FormatTexts(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        // Elements go in bare, without the quotes and escapes a single StringLiteral gets.
        out += v[i];
    }
    out += ']';
    return out;
}

std::string FormatNumbers(const std::vector<double>& v) {
    std::string out = "[";
    char buf[32];
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        // Gives the shortest text that reads back as the same double, at most 24 characters, so 32
        // suffice. It writes no terminator, hence the append up to r.ptr. Here 5 prints as 5,
        // where FormatNumber gives 5.000.
        auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
        out.append(buf, r.ptr);
    }
    out += ']';
    return out;
}

std::string_view NodeTypeName(NodeKind k) {
    switch (k) {
        case NodeKind::Binary: return "BinaryExpr";
        case NodeKind::Paren: return "ParenExpr";
        case NodeKind::VarRef: return "VarRef";
        case NodeKind::String: return "StringLiteral";
        case NodeKind::Number: return "NumberLiteral";
        case NodeKind::Boolean: return "BooleanLiteral";
        case NodeKind::SliceString: return "SliceStringLiteral";
        case NodeKind::SliceNumber: return "SliceNumberLiteral";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

}  // namespace velmora::pdb::conditions
