#pragma once
// The parser of the condition language: turns a "where" text into an expression tree.
//
//   auto tree = NewParser(where).ParseExpr();
//
// Raw tokens are mapped to the language's tokens with a look-back of one raw token: a
// mapping that reads one token too far holds it for the next read, and so does the end
// of an expression.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store/pdb/conditions/ast.h"
#include "store/pdb/conditions/scanner.h"
#include "store/pdb/conditions/token.h"

namespace velmora::pdb::conditions {

// Deepest tree the parser builds, counted in nodes from the root to the deepest leaf.
// Nested parentheses and long chains of one operator build deep trees, and evaluating
// or freeing a tree walks it recursively; a text from outside must not be able to
// exhaust the stack that way.
inline constexpr size_t kMaxDepth = 1000;

class Parser {
public:
    explicit Parser(std::string text, LexErrorSink sink = {});

    // The expression of the text. Parsing ends at the first token after an operand that
    // is not an operator; whatever follows it is not read.
    std::expected<ExprPtr, Error> ParseExpr();

private:
    struct Mapped {
        Token Tok;
        std::string Text;
    };

    RawToken Scan();
    void Unscan() { held_ = true; }
    std::expected<Mapped, Error> ScanWithMapping();
    std::expected<Mapped, Error> ScanRegex();
    std::expected<Mapped, Error> ScanArg();
    std::expected<Mapped, Error> ScanArray(std::string text);
    Mapped Word(const std::string& text);
    std::expected<ExprPtr, Error> ParseSubExpr();
    std::expected<ExprPtr, Error> ParseUnaryExpr();

    Scanner scanner_;
    RawToken last_;      // the last raw token read
    bool held_ = false;  // last_ is given again by the next read
    size_t parens_ = 0;  // open parentheses around the expression being read
};

Parser NewParser(std::string_view text, LexErrorSink sink = {});

// The value of a number token: a decimal double with optional sign, fraction and
// exponent (a leading 0 is still decimal), or a hexadecimal mantissa with a binary
// exponent. Other prefixed forms and out-of-range values fail.
std::expected<double, Error> ParseNumber(std::string_view text);

}  // namespace velmora::pdb::conditions
