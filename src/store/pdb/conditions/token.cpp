/*
 * Gives each token its printed name, its class and its binding strength, worked out from the token
 * value alone.
 */
#include "store/pdb/conditions/token.h"

#include <array>

namespace velmora::pdb::conditions {
namespace {

// Indexed by the token's number, so the empty entries at 2, 9, 10 and 25 keep later names in
// place: "AND" must stay at 11.
constexpr std::array<std::string_view, 28> kNames = {
    "ILLEGAL", "EOF", "", "IDENT", "NUMBER", "STRING", "ARRAY", "TRUE", "FALSE", "", "",
    "AND", "OR", "==", "!=", "<", "<=", ">", ">=", "NAND", "XOR", "=~", "!~", "IN",
    "NOT IN", "", "(", ")",
};

}  // namespace

std::string_view String(Token t) {
    int n = static_cast<int>(t);
    if (n < 0 || n >= static_cast<int>(kNames.size())) return {};
    return kNames[static_cast<size_t>(n)];
}

bool IsOperator(Token t) {
    int n = static_cast<int>(t);
    // Relies on the operators being numbered with no other token between And and NotIn.
    return n >= static_cast<int>(Token::And) && n <= static_cast<int>(Token::NotIn);
}

int Precedence(Token t) {
    switch (t) {
        case Token::Or:
        case Token::Xor:
            return 1;
        case Token::And:
        case Token::Nand:
            return 2;
        case Token::Eq:
        case Token::Neq:
        case Token::Lt:
        case Token::Lte:
        case Token::Gt:
        case Token::Gte:
        case Token::Eregex:
        case Token::Neregex:
        case Token::In:
        case Token::NotIn:
            return 3;
        default:
            return 0;
    }
}

}  // namespace velmora::pdb::conditions
