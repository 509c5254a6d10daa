#pragma once
// The raw scanner of the condition language: splits a text into identifiers, numbers,
// quoted texts, character and back-quoted literals and single characters, dropping white
// space and comments. Lexical errors do not stop it: each goes to the error sink with the
// line and column where its token began (for a character that is not valid UTF-8, where
// the character stands), and scanning goes on with the token as far as it was read.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::pdb::conditions {

enum class RawKind {
    Eof,
    Ident,
    Int,
    Float,
    Char,       // 'x'
    String,     // "..."
    RawString,  // `...`
    Other,      // any other single character, in Ch
};

struct RawToken {
    RawKind Kind = RawKind::Eof;
    char32_t Ch = 0;   // the character of an Other token
    std::string Text;  // as written; empty at the end
    // A quoted text that the line or the text ended before its closing quote.
    bool Unterminated = false;
};

// Receives each lexical error; the default writes "condition:LINE:COLUMN: MESSAGE" to
// standard error.
using LexErrorSink = std::function<void(int line, int column, std::string_view message)>;

class Scanner {
public:
    explicit Scanner(std::string src, LexErrorSink sink = {});

    // The next token; at the end, an Eof token at every further call.
    RawToken Scan();

private:
    static constexpr int32_t kEof = -1;
    static constexpr int32_t kNone = -2;  // nothing read yet

    void Advance();
    void Fail(std::string_view message);  // at the token's start
    void Report(int line, int column, std::string_view message);
    RawKind ScanNumber(bool seenDot);
    void Digits(int base, int32_t* invalid, int& digsep);
    int ScanString(int32_t quote, bool* unterminated = nullptr);
    void ScanEscape(int32_t quote);
    void ScanDigits(int base, int n);
    void ScanRawString();
    void ScanComment();

    std::string src_;
    LexErrorSink sink_;
    size_t next_ = 0;      // offset of the first byte after ch_
    size_t chPos_ = 0;     // offset of ch_
    int32_t ch_ = kNone;   // one character of look-ahead
    int line_ = 1;         // position of ch_
    int column_ = 0;
    int tokLine_ = 1;      // position of the token being scanned
    int tokColumn_ = 1;
    size_t tokStart_ = 0;
};

}  // namespace velmora::pdb::conditions
