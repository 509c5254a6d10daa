/*
 * Turns condition text into raw tokens with one character of look-ahead. Advance decodes the next
 * character into ch_ and keeps its offset, line and column in step; the scanning methods examine
 * ch_ and call Advance to consume it. Scan skips white space, notes where the token starts and
 * picks a helper by the first character, and the token's text is then the slice from tokStart_ to
 * chPos_. Errors go to the sink without stopping the scan, so one token can cause several.
 */
#include "store/pdb/conditions/scanner.h"

#include <cstdio>

#include "store/pdb/conditions/unicode_ranges.h"

namespace velmora::pdb::conditions {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One character of UTF-8 at s[i]; an invalid sequence counts as one byte.
char32_t Decode(std::string_view s, size_t i, size_t& len, bool& bad) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    bad = false;
    len = 1;
    if (c < 0x80) return c;
    size_t n;
    char32_t cp;
    // The smallest code point that needs this many bytes; anything below it is an overlong form,
    // such as C0 80, which gives 0.
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        bad = true;
        return kReplacement;
    }
    if (i + n > s.size()) {
        bad = true;
        return kReplacement;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            bad = true;
            return kReplacement;
        }
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        bad = true;
        return kReplacement;
    }
    // Set only for a valid sequence. The refused paths keep 1, so decoding resumes at the very
    // next byte and one broken sequence can be reported more than once.
    len = n;
    return cp;
}

bool IsDecimal(int32_t c) { return c >= '0' && c <= '9'; }
bool IsHex(int32_t c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int32_t Lower(int32_t c) { return c | 0x20; }  // only used to test letters and digits

int DigitVal(int32_t c) {
    if (IsDecimal(c)) return c - '0';
    if (Lower(c) >= 'a' && Lower(c) <= 'f') return Lower(c) - 'a' + 10;
    return 16;  // larger than any base
}

bool IsIdentRune(int32_t c, bool first) {
    if (c < 0) return false;
    char32_t u = static_cast<char32_t>(c);
    return c == '_' || IsUnicodeLetter(u) || (!first && IsUnicodeDigit(u));
}

std::string LitName(int32_t prefix) {
    switch (prefix) {
        case 'x': return "hexadecimal literal";
        case 'o':
        case '0': return "octal literal";
        case 'b': return "binary literal";
        default: return "decimal literal";
    }
}

// The index of the first "_" that does not sit between two digits (a base prefix counts
// as a digit), or -1.
long InvalidSep(std::string_view x) {
    int32_t x1 = ' ';
    // The class of the last character: '0' for a digit or prefix, '_' for a separator, '.' for
    // anything else, which at the start refuses a leading separator. In "1__2" the second '_'
    // finds '_' before it, giving 2; in "1_.5" the point does, giving 1.
    int32_t d = '.';
    size_t i = 0;
    if (x.size() >= 2 && x[0] == '0') {
        x1 = Lower(static_cast<unsigned char>(x[1]));
        if (x1 == 'x' || x1 == 'o' || x1 == 'b') {
            d = '0';
            i = 2;
        }
    }
    for (; i < x.size(); ++i) {
        int32_t p = d;
        d = static_cast<unsigned char>(x[i]);
        if (d == '_') {
            if (p != '0') return static_cast<long>(i);
        } else if (IsDecimal(d) || (x1 == 'x' && IsHex(d))) {
            d = '0';
        } else {
            if (p == '_') return static_cast<long>(i) - 1;
            d = '.';
        }
    }
    if (d == '_') return static_cast<long>(x.size()) - 1;
    return -1;
}

}  // namespace

Scanner::Scanner(std::string src, LexErrorSink sink) : src_(std::move(src)), sink_(std::move(sink)) {}

void Scanner::Fail(std::string_view message) { Report(tokLine_, tokColumn_, message); }

void Scanner::Report(int line, int column, std::string_view message) {
    if (sink_) {
        sink_(line, column, message);
        return;
    }
    std::fprintf(stderr, "condition:%d:%d: %.*s\n", line, column, static_cast<int>(message.size()), message.data());
}

void Scanner::Advance() {
    // The line changes on leaving a line feed, not on reaching it, so the line feed still belongs
    // to the line it ends.
    if (ch_ == '\n') {
        ++line_;
        column_ = 0;
    }
    chPos_ = next_;
    if (next_ >= src_.size()) {
        // Moves once on reaching the end, so further calls there leave the position unchanged.
        if (ch_ != kEof) ++column_;
        ch_ = kEof;
        return;
    }
    size_t len;
    bool bad;
    char32_t c = Decode(src_, next_, len, bad);
    next_ += len;
    ++column_;
    ch_ = static_cast<int32_t>(c);
    // Reported where the character stands: it is read as the look-ahead of the token
    // before it.
    if (bad) Report(line_, column_, "invalid UTF-8 encoding");
    else if (c == 0) Report(line_, column_, "invalid character NUL");
}

RawToken Scanner::Scan() {
    // Loaded here and not in the constructor; afterwards ch_ is the first character after the last
    // token.
    if (ch_ == kNone) Advance();
    for (;;) {
        while (ch_ == ' ' || ch_ == '\t' || ch_ == '\n' || ch_ == '\r') Advance();
        tokStart_ = chPos_;
        tokLine_ = line_;
        tokColumn_ = column_;
        RawToken t;
        if (IsIdentRune(ch_, true)) {
            t.Kind = RawKind::Ident;
            do Advance();
            while (IsIdentRune(ch_, false));
        } else if (IsDecimal(ch_)) {
            t.Kind = ScanNumber(false);
        } else {
            int32_t c = ch_;
            t.Kind = RawKind::Other;
            t.Ch = static_cast<char32_t>(c);
            switch (c) {
                case kEof:
                    t.Kind = RawKind::Eof;
                    t.Ch = 0;
                    break;
                case '"':
                    // ScanString stops on the closing quote and the Advance below steps over it.
                    // After an unterminated text that Advance takes the line feed into the token;
                    // at the end it changes nothing.
                    ScanString('"', &t.Unterminated);
                    t.Kind = RawKind::String;
                    Advance();
                    break;
                case '\'':
                    // An escape counts as one character, so '\n' passes, while '' gives 0 and 'ab'
                    // gives 2.
                    if (ScanString('\'') != 1) Fail("invalid char literal");
                    t.Kind = RawKind::Char;
                    Advance();
                    break;
                case '`':
                    ScanRawString();
                    t.Kind = RawKind::RawString;
                    Advance();
                    break;
                case '.':
                    Advance();
                    // tokStart_ still marks the point, so ".5" is one Float token.
                    if (IsDecimal(ch_)) t.Kind = ScanNumber(true);
                    break;
                case '/':
                    Advance();
                    if (ch_ == '/' || ch_ == '*') {
                        ScanComment();
                        continue;  // comments are dropped like white space
                    }
                    break;
                default:
                    Advance();
            }
        }
        if (t.Kind != RawKind::Eof) t.Text = src_.substr(tokStart_, chPos_ - tokStart_);
        return t;
    }
}

// Consumes a run of digits and underscores, setting bit 1 of digsep for a digit and bit 2 for a
// separator. For bases up to 10 it takes every decimal digit and keeps the first one too large in
// invalid, so "0b12" stays one token with one error instead of splitting into 0b1 and 2.
void Scanner::Digits(int base, int32_t* invalid, int& digsep) {
    if (base <= 10) {
        int32_t max = '0' + base;
        while (IsDecimal(ch_) || ch_ == '_') {
            int ds = 1;
            if (ch_ == '_') ds = 2;
            else if (ch_ >= max && *invalid == 0) *invalid = ch_;
            digsep |= ds;
            Advance();
        }
    } else {
        while (IsHex(ch_) || ch_ == '_') {
            digsep |= ch_ == '_' ? 2 : 1;
            Advance();
        }
    }
}

// Digits with 0x, 0o and 0b prefixes, a leading 0, "_" between digits, fractions and
// exponents are all taken into one token; what does not form a number is reported here
// and refused when the parser reads the token's value.
RawKind Scanner::ScanNumber(bool seenDot) {
    int base = 10;
    int32_t prefix = 0;
    int digsep = 0;
    int32_t invalid = 0;
    RawKind kind = RawKind::Int;
    if (!seenDot) {
        if (ch_ == '0') {
            Advance();
            switch (Lower(ch_)) {
                case 'x': Advance(); base = 16, prefix = 'x'; break;
                case 'o': Advance(); base = 8, prefix = 'o'; break;
                case 'b': Advance(); base = 2, prefix = 'b'; break;
                default: base = 8, prefix = '0', digsep = 1;  // the leading 0 is a digit
            }
        }
        Digits(base, &invalid, digsep);
        if (ch_ == '.') {
            Advance();
            seenDot = true;
        }
    }
    if (seenDot) {
        kind = RawKind::Float;
        if (prefix == 'o' || prefix == 'b') Fail("invalid radix point in " + LitName(prefix));
        Digits(base, &invalid, digsep);
    }
    // Reached by "0x" alone: a prefix sets no digit bit, while a plain "0" has set it above.
    if ((digsep & 1) == 0) Fail(LitName(prefix) + " has no digits");

    int32_t e = ch_ >= 0 ? Lower(ch_) : ch_;
    if (e == 'e' || e == 'p') {
        // A leading 0 is let through, as "01e2" is a decimal float. After 0x an 'e' cannot get
        // here, because Digits has taken it as a hexadecimal digit.
        if (e == 'e' && prefix != 0 && prefix != '0') {
            Fail(std::string("'") + static_cast<char>(ch_) + "' exponent requires decimal mantissa");
        } else if (e == 'p' && prefix != 'x') {
            Fail(std::string("'") + static_cast<char>(ch_) + "' exponent requires hexadecimal mantissa");
        }
        Advance();
        kind = RawKind::Float;
        if (ch_ == '+' || ch_ == '-') Advance();
        int ds = 0;
        int32_t unused = 0;
        Digits(10, &unused, ds);
        // Merged so that an underscore in the exponent also reaches the separator check below.
        digsep |= ds;
        if ((ds & 1) == 0) Fail("exponent has no digits");
    } else if (prefix == 'x' && kind == RawKind::Float) {
        Fail("hexadecimal mantissa requires a 'p' exponent");
    }
    // Only integers are held to their base here: "089" is reported for its 8, while "089.5" is a
    // decimal float and passes.
    if (kind == RawKind::Int && invalid != 0) {
        std::string digit = invalid < 0x80 ? std::string(1, static_cast<char>(invalid)) : std::string("?");
        Fail("invalid digit '" + digit + "' in " + LitName(prefix));
    }
    if ((digsep & 2) != 0 && InvalidSep(std::string_view(src_).substr(tokStart_, chPos_ - tokStart_)) >= 0) {
        Fail("'_' must separate successive digits");
    }
    return kind;
}

// ch_ is the opening quote; ends on the closing quote (still in ch_), or on the line feed
// or the end that left the literal unterminated. Returns the number of characters read.
int Scanner::ScanString(int32_t quote, bool* unterminated) {
    int n = 0;
    Advance();
    while (ch_ != quote) {
        if (ch_ == '\n' || ch_ == kEof) {
            Fail("literal not terminated");
            if (unterminated) *unterminated = true;
            return n;
        }
        // After an unknown escape the offending character is left unread and this loop sees it
        // next: a line feed there still ends the literal, and '\q' counts as two characters.
        if (ch_ == '\\') ScanEscape(quote);
        else Advance();
        ++n;
    }
    return n;
}

void Scanner::ScanEscape(int32_t quote) {
    Advance();  // the character after the backslash
    switch (ch_) {
        case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v': case '\\':
            Advance();
            return;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
            ScanDigits(8, 3);
            return;
        case 'x': Advance(); ScanDigits(16, 2); return;
        case 'u': Advance(); ScanDigits(16, 4); return;
        case 'U': Advance(); ScanDigits(16, 8); return;
        default:
            // Only the literal's own quote can be escaped: \' is accepted between single quotes
            // and reported between double quotes.
            if (ch_ == quote) {
                Advance();
                return;
            }
            Fail("invalid char escape");
    }
}

// Requires exactly n digits and checks only their form; the value is not computed. In "\x4" one
// digit is missing, but the closing quote is left in ch_, so the literal still ends there.
void Scanner::ScanDigits(int base, int n) {
    while (n > 0 && ch_ >= 0 && DigitVal(ch_) < base) {
        Advance();
        --n;
    }
    if (n > 0) Fail("invalid char escape");
}

// Back-quoted text has no escapes and may span lines, so only a back quote or the end stops it.
void Scanner::ScanRawString() {
    Advance();
    while (ch_ != '`') {
        if (ch_ == kEof) {
            Fail("literal not terminated");
            return;
        }
        Advance();
    }
}

// ch_ is the second character of "//" or "/*".
void Scanner::ScanComment() {
    if (ch_ == '/') {
        Advance();
        while (ch_ != '\n' && ch_ != kEof) Advance();
        return;
    }
    // Steps past the opening '*' so that it cannot also close the comment together with a slash
    // right after it.
    Advance();
    for (;;) {
        if (ch_ == kEof) {
            Fail("comment not terminated");
            return;
        }
        int32_t c0 = ch_;
        Advance();
        if (c0 == '*' && ch_ == '/') {
            Advance();
            return;
        }
    }
}

}  // namespace velmora::pdb::conditions
