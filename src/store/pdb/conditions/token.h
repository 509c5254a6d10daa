#pragma once
// The tokens of the store's condition language. The numbers are part of the language's
// published form (error texts print the names), so they are fixed.
#include <string_view>

namespace velmora::pdb::conditions {

enum class Token : int {
    Illegal = 0,
    Eof = 1,
    Ident = 3,  // a field reference
    Number = 4,
    String = 5,  // a quoted text or a slash-delimited regular expression
    Array = 6,   // a list in square brackets
    True = 7,
    False = 8,
    And = 11,
    Or = 12,
    Eq = 13,
    Neq = 14,
    Lt = 15,
    Lte = 16,
    Gt = 17,
    Gte = 18,
    Nand = 19,
    Xor = 20,
    Eregex = 21,
    Neregex = 22,
    In = 23,
    NotIn = 24,
    Lparen = 26,
    Rparen = 27,
};

// The token's name ("AND", "==", "NOT IN"); empty for the unused numbers and for numbers
// outside 0 to 27.
std::string_view String(Token t);

// AND to NOT IN.
bool IsOperator(Token t);

// OR and XOR 1; AND and NAND 2; the comparisons, matches and list tests 3; any other 0.
int Precedence(Token t);

}  // namespace velmora::pdb::conditions
