#include "store/pdb/conditions/parser.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "store/pdb/conditions/evaluate.h"
#include "store/pdb/cust_error/cust_error.h"

namespace velmora::pdb::conditions {
namespace {

bool IsOther(const RawToken& t, char32_t c) { return t.Kind == RawKind::Other && t.Ch == c; }
bool IsNumber(const RawToken& t) { return t.Kind == RawKind::Int || t.Kind == RawKind::Float; }

// The upper-case form in which words are compared with the keywords. Besides ASCII, the
// dotless i and the long s are the only letters whose upper case is an ASCII letter; the
// other bytes stay as they are and so never match a keyword.
std::string UpperWord(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (s.substr(i, 2) == "\xC4\xB1") {
            out += 'I';
            ++i;
        } else if (s.substr(i, 2) == "\xC5\xBF") {
            out += 'S';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Taking a quoted text as far as it was read would compare with a cut value.
Error UnclosedQuote() { return Error::Text("condition has a quoted text without its closing quote"); }

Error DepthError() {
    return Error::Text("condition nested more than " + std::to_string(kMaxDepth) + " levels deep");
}

bool Digit(char c) { return c >= '0' && c <= '9'; }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool HexLetter(char c) { return LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f'; }

// "_" may stand only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = LowerAscii(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if (Digit(s[i]) || (hex && HexLetter(s[i]))) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

std::string_view JsonKind(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::string: return "text";
        case nlohmann::json::value_t::array: return "list";
        case nlohmann::json::value_t::object: return "map";
        default: return "number";
    }
}

// Whether j nests no deeper than `limit` levels; the recursion stops at the limit.
bool Shallow(const nlohmann::json& j, int limit) {
    if (!j.is_structured()) return true;
    if (limit == 0) return false;
    for (const auto& e : j) {
        if (!Shallow(e, limit - 1)) return false;
    }
    return true;
}

Error SliceKindError(const nlohmann::json& j) {
    // Printing walks the value recursively, so a deeply nested one is named by its kind.
    std::string shown = Shallow(j, 32) ? j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                        : j.is_array()  ? "[...]"
                                        : "{...}";
    return Error::Text("Slice of unknow type " + shown + " " + std::string(JsonKind(j)));
}

// A list token's text, read as the elements of a JSON array: all texts or all numbers.
std::expected<ExprPtr, Error> ParseList(const std::string& text) {
    auto j = nlohmann::json::parse("[" + text + "]", nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.empty()) return std::unexpected(Error::Text("Empty Slice not castable"));
    const auto& first = j.front();
    if (first.is_string()) {
        std::vector<std::string> out;
        out.reserve(j.size());
        for (const auto& e : j) {
            if (!e.is_string()) return std::unexpected(SliceKindError(e));
            out.push_back(e.get<std::string>());
        }
        return std::make_unique<SliceStringLiteral>(std::move(out));
    }
    if (first.is_number()) {
        std::vector<double> out;
        out.reserve(j.size());
        for (const auto& e : j) {
            if (!e.is_number()) return std::unexpected(SliceKindError(e));
            double v = e.get<double>();
            // A number beyond the range of a double does not read as JSON.
            if (!std::isfinite(v)) return std::unexpected(Error::Text("Empty Slice not castable"));
            out.push_back(v);
        }
        return std::make_unique<SliceNumberLiteral>(std::move(out));
    }
    return std::unexpected(SliceKindError(first));
}

// Compiles the literal patterns of =~ and !~ once, so that evaluating a tree over many
// documents does not compile the same pattern for each of them. The tree is complete
// here: the parser moves right-hand sides while it places operators. A pattern beyond
// the bounds of one condition fails the parse, so that the request is refused before any
// document is read; one that does not compile is left to the evaluation, which reports
// its error. `length` counts the bytes of the patterns met so far.
Error CompileRegexes(Expr& e, size_t& length) {
    if (e.Kind == NodeKind::Paren) return CompileRegexes(*static_cast<ParenExpr&>(e).Inner, length);
    if (e.Kind != NodeKind::Binary) return {};
    auto& b = static_cast<BinaryExpr&>(e);
    if (Error err = CompileRegexes(*b.LHS, length)) return err;
    if (Error err = CompileRegexes(*b.RHS, length)) return err;
    if ((b.Op == Token::Eregex || b.Op == Token::Neregex) && b.RHS->Kind == NodeKind::String) {
        const std::string& pattern = static_cast<const StringLiteral&>(*b.RHS).Val;
        length += pattern.size();
        if (length > kMaxPatternsLength) return cust_error::PatternTooLarge();
        auto re = CompilePattern(pattern);
        if (re) b.Regex = std::move(*re);
        else if (re.error().Is(cust_error::PatternTooLarge())) return re.error();
    }
    return {};
}

}  // namespace

std::expected<double, Error> ParseNumber(std::string_view s) {
    auto fail = [] { return std::unexpected(Error::Text("Unable to parse number")); };
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool hex = false;
    if (i + 2 < s.size() && s[i] == '0' && LowerAscii(s[i + 1]) == 'x') {
        hex = true;
        i += 2;
    }
    bool underscores = false, sawDot = false, sawDigits = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            underscores = true;
        } else if (c == '.') {
            if (sawDot) break;
            sawDot = true;
        } else if (Digit(c) || (hex && HexLetter(c))) {
            sawDigits = true;
        } else {
            break;
        }
    }
    if (!sawDigits) return fail();
    if (i < s.size() && LowerAscii(s[i]) == (hex ? 'p' : 'e')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !Digit(s[i])) return fail();
        for (; i < s.size() && (Digit(s[i]) || s[i] == '_'); ++i) {
            if (s[i] == '_') underscores = true;
        }
    } else if (hex) {
        return fail();  // a hexadecimal mantissa needs its binary exponent
    }
    if (i != s.size()) return fail();
    if (underscores && !UnderscoreOK(s)) return fail();
    std::string plain;
    plain.reserve(s.size());
    for (char c : s) {
        if (c != '_') plain += c;
    }
    // The program never changes the C locale, so strtod reads a point as the radix.
    char* end = nullptr;
    double v = std::strtod(plain.c_str(), &end);
    if (end != plain.c_str() + plain.size() || std::isinf(v)) return fail();
    return v;
}

Parser::Parser(std::string text, LexErrorSink sink) : scanner_(std::move(text), std::move(sink)) {}

Parser NewParser(std::string_view text, LexErrorSink sink) { return Parser(std::string(text), std::move(sink)); }

RawToken Parser::Scan() {
    if (held_) {
        held_ = false;
        return last_;
    }
    last_ = scanner_.Scan();
    return last_;
}

Parser::Mapped Parser::Word(const std::string& text) {
    std::string up = UpperWord(text);
    if (up == "AND") return {Token::And, text};
    if (up == "OR") return {Token::Or, text};
    if (up == "XOR") return {Token::Xor, text};
    if (up == "NAND") return {Token::Nand, text};
    if (up == "IN") return {Token::In, text};
    if (up == "TRUE") return {Token::True, text};
    if (up == "FALSE") return {Token::False, text};
    if (up == "NOT") {
        RawToken next = Scan();
        if (UpperWord(next.Text) == "IN") return {Token::NotIn, "NOT IN"};
        Unscan();
        return {Token::Illegal, text};
    }
    // Bare words name fields only when they begin with C or P; other field names are
    // written with "$" or in brackets.
    if (up[0] == 'C' || up[0] == 'P') return {Token::Ident, text};
    return {Token::Illegal, text};
}

std::expected<Parser::Mapped, Error> Parser::ScanWithMapping() {
    RawToken t = Scan();
    switch (t.Kind) {
        case RawKind::Eof: return Mapped{Token::Eof, ""};
        case RawKind::Ident: return Word(t.Text);
        case RawKind::Int:
        case RawKind::Float: return Mapped{Token::Number, t.Text};
        case RawKind::String:
            if (t.Unterminated) return std::unexpected(UnclosedQuote());
            return Mapped{Token::String, t.Text};
        case RawKind::Char:
        case RawKind::RawString: return Mapped{Token::Illegal, t.Text};
        case RawKind::Other: break;
    }
    switch (t.Ch) {
        case '!': {
            RawToken n = Scan();
            if (IsOther(n, '=')) return Mapped{Token::Neq, "!="};
            if (IsOther(n, '~')) return Mapped{Token::Neregex, "!~"};
            return Mapped{Token::Illegal, n.Text};
        }
        case '=': {
            RawToken n = Scan();
            if (IsOther(n, '=')) return Mapped{Token::Eq, "=="};
            if (IsOther(n, '~')) return Mapped{Token::Eregex, "=~"};
            return Mapped{Token::Illegal, n.Text};
        }
        case '<': {
            RawToken n = Scan();
            if (IsOther(n, '=')) return Mapped{Token::Lte, "<="};
            Unscan();
            return Mapped{Token::Lt, "<"};
        }
        case '>': {
            RawToken n = Scan();
            if (IsOther(n, '=')) return Mapped{Token::Gte, ">="};
            Unscan();
            return Mapped{Token::Gt, ">"};
        }
        case '$': {
            RawToken n = Scan();
            if (IsNumber(n)) return Mapped{Token::Ident, "$" + n.Text};
            if (n.Kind == RawKind::Ident) return Mapped{Token::Ident, n.Text};
            return Mapped{Token::Illegal, n.Text};
        }
        case '-': {
            RawToken n = Scan();
            if (IsNumber(n)) return Mapped{Token::Number, "-" + n.Text};
            return Mapped{Token::Illegal, n.Text};
        }
        case '(': return Mapped{Token::Lparen, "("};
        case ')': return Mapped{Token::Rparen, ")"};
        case '/': return ScanRegex();
        case '[': return ScanArg();
        default: return Mapped{Token::Illegal, t.Text};
    }
}

// After the opening "/": the raw texts up to the closing "/", joined with nothing between
// them (white space and comments between tokens are lost).
std::expected<Parser::Mapped, Error> Parser::ScanRegex() {
    std::string text = "/";
    for (;;) {
        RawToken n = Scan();
        if (n.Kind == RawKind::Eof) return std::unexpected(Error::Text("condition ends inside a /regular expression/"));
        if (n.Unterminated) return std::unexpected(UnclosedQuote());
        text += n.Text;
        if (IsOther(n, '/')) return Mapped{Token::String, std::move(text)};
    }
}

// After "[": a path of bracketed names ([props][name] is the field props.name), or a list
// once an element is not followed by "]".
std::expected<Parser::Mapped, Error> Parser::ScanArg() {
    std::string path;
    std::string_view sep;
    for (;;) {
        RawToken e = Scan();
        if (e.Kind == RawKind::Eof) return std::unexpected(Error::Text("condition ends inside [brackets]"));
        if (e.Unterminated) return std::unexpected(UnclosedQuote());
        path += sep;
        path += e.Text;
        if (IsOther(e, '@')) {
            RawToken name = Scan();
            path += sep;
            path += name.Text;
        }
        RawToken close = Scan();
        if (!IsOther(close, ']')) {
            Unscan();
            return ScanArray(std::move(path));
        }
        RawToken after = Scan();
        if (!IsOther(after, '[')) {
            Unscan();
            return Mapped{Token::Ident, std::move(path)};
        }
        sep = ".";
    }
}

std::expected<Parser::Mapped, Error> Parser::ScanArray(std::string text) {
    for (;;) {
        RawToken n = Scan();
        if (n.Kind == RawKind::Eof) return std::unexpected(Error::Text("condition ends inside [brackets]"));
        if (n.Unterminated) return std::unexpected(UnclosedQuote());
        if (IsOther(n, ']')) return Mapped{Token::Array, std::move(text)};
        text += n.Text;
    }
}

std::expected<ExprPtr, Error> Parser::ParseExpr() {
    auto e = ParseSubExpr();
    if (!e) return e;
    size_t length = 0;
    if (Error err = CompileRegexes(**e, length)) return std::unexpected(err);
    return e;
}

std::expected<ExprPtr, Error> Parser::ParseSubExpr() {
    auto first = ParseUnaryExpr();
    if (!first) return first;
    ExprPtr root = std::move(*first);

    // The right spine of the tree, from the root down. A higher precedence binds more
    // tightly at any depth and equal precedences group to the right: a new operator goes
    // down the spine past every operator of no higher precedence. Placing operators that
    // way keeps the spine's precedences rising from the root, so the place is found from
    // the spine's lower end, and the nodes passed over leave the spine for good: parsing
    // stays linear in the text. Heights are settled as nodes leave the spine; for the
    // spine itself each entry keeps the height of everything hanging off it and above it.
    struct SpineEntry {
        BinaryExpr* Node;
        size_t Above;  // the largest depth + height of a left side, down to this node
    };
    std::vector<SpineEntry> spine;
    auto settleFrom = [&spine](size_t keep) {
        if (spine.size() <= keep) return;
        size_t below = spine.back().Node->RHS->Height;
        for (size_t i = spine.size(); i-- > keep;) {
            BinaryExpr* n = spine[i].Node;
            n->Height = 1 + std::max(n->LHS->Height, below);
            below = n->Height;
        }
        spine.resize(keep);
    };

    for (;;) {
        auto m = ScanWithMapping();
        if (!m) return std::unexpected(m.error());
        if (m->Tok == Token::Illegal) return std::unexpected(Error::Text("ILLEGAL " + m->Text));
        if (!IsOperator(m->Tok)) {
            Unscan();
            settleFrom(0);
            return root;
        }
        Token op = m->Tok;
        auto rhs = ParseUnaryExpr();
        if (!rhs) return rhs;

        int p = Precedence(op);
        if (spine.empty() || Precedence(spine.front().Node->Op) > p) {
            settleFrom(0);
            root = std::make_unique<BinaryExpr>(op, std::move(root), std::move(*rhs));
            auto* n = static_cast<BinaryExpr*>(root.get());
            spine.push_back({n, 1 + n->LHS->Height});
        } else {
            size_t k = spine.size();
            while (Precedence(spine[k - 1].Node->Op) > p) --k;  // stops at the root at the latest
            settleFrom(k);
            BinaryExpr* node = spine[k - 1].Node;
            node->RHS = std::make_unique<BinaryExpr>(op, std::move(node->RHS), std::move(*rhs));
            auto* n = static_cast<BinaryExpr*>(node->RHS.get());
            spine.push_back({n, std::max(spine[k - 1].Above, k + 1 + n->LHS->Height)});
        }
        size_t height = std::max(spine.back().Above, spine.size() + spine.back().Node->RHS->Height);
        if (height > kMaxDepth) return std::unexpected(DepthError());
    }
}

std::expected<ExprPtr, Error> Parser::ParseUnaryExpr() {
    auto m = ScanWithMapping();
    if (!m) return std::unexpected(m.error());
    switch (m->Tok) {
        case Token::Ident: return std::make_unique<VarRef>(std::move(m->Text));
        case Token::Number: {
            auto v = ParseNumber(m->Text);
            if (!v) return std::unexpected(v.error());
            return std::make_unique<NumberLiteral>(*v);
        }
        case Token::String:
            if (m->Text.size() < 2) return std::unexpected(UnclosedQuote());
            return std::make_unique<StringLiteral>(m->Text.substr(1, m->Text.size() - 2));
        case Token::Array: return ParseList(m->Text);
        case Token::True: return std::make_unique<BooleanLiteral>(true);
        case Token::False: return std::make_unique<BooleanLiteral>(false);
        case Token::Lparen: {
            if (parens_ >= kMaxDepth) return std::unexpected(DepthError());
            ++parens_;
            auto inner = ParseSubExpr();
            --parens_;
            if (!inner) return inner;
            auto close = ScanWithMapping();
            if (!close) return std::unexpected(close.error());
            if (close->Tok != Token::Rparen) return std::unexpected(Error::Text("Missing )"));
            auto p = std::make_unique<ParenExpr>(std::move(*inner));
            if (p->Height > kMaxDepth) return std::unexpected(DepthError());
            return p;
        }
        default:
            return std::unexpected(Error::Text("Parsing error: tok=" + std::string(String(m->Tok)) + ", lit=" + m->Text));
    }
}

}  // namespace velmora::pdb::conditions
