/*
 * Tests the condition language from text to tree: a text is parsed, and the tree's printed form,
 * grouping and stored height, or else the error's message, are compared with what the case
 * expects. Most parsing here goes through ParseQuietly, which can collect the scanner's messages;
 * Shape shows how operators grouped, and TrueHeight recounts the nesting independently of the
 * parser. Hand-written tables fix the exact texts, while a second, simple builder of operator
 * chains cross-checks placement on random input. Further tests hold the limits on nesting and on
 * regular expressions, evaluating some trees against small documents to see that accepted patterns
 * work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/pdb/conditions/evaluate.h"
#include "store/pdb/conditions/parser.h"
#include "store/pdb/cust_error/cust_error.h"

namespace velmora::pdb::conditions {
namespace {

// The tree with every binary node in braces, so that a case shows how operators group
// (String() prints no grouping).
std::string Shape(const Expr& e) {
    // A parenthesis node prints its own round brackets and gets no braces from side() below. That
    // keeps grouping typed in the text apart from grouping chosen by the parser: (Ca OR Cb) AND Cc
    // prints unchanged.
    if (e.Kind == NodeKind::Paren) return "(" + Shape(*static_cast<const ParenExpr&>(e).Inner) + ")";
    if (e.Kind != NodeKind::Binary) return e.String();
    const auto& b = static_cast<const BinaryExpr&>(e);
    // Braces go round binary operands but not round the root. For Ca == 1 OR Cb == 2 AND Cc == 3
    // the root is OR, so the result is {Ca == 1.000} OR {{Cb == 2.000} AND {Cc == 3.000}}.
    auto side = [](const Expr& s) { return s.Kind == NodeKind::Binary ? "{" + Shape(s) + "}" : Shape(s); };
    return side(*b.LHS) + " " + std::string(String(b.Op)) + " " + side(*b.RHS);
}

// Counts levels from scratch, so that the Height the parser stored can be checked against it. A
// leaf is 1, a parenthesis adds 1, and a binary node is 1 above its taller side: (Ca == 1) is 1 +
// 1 + 1 = 3.
size_t TrueHeight(const Expr& e) {
    if (e.Kind == NodeKind::Paren) return 1 + TrueHeight(*static_cast<const ParenExpr&>(e).Inner);
    if (e.Kind != NodeKind::Binary) return 1;
    const auto& b = static_cast<const BinaryExpr&>(e);
    return 1 + std::max(TrueHeight(*b.LHS), TrueHeight(*b.RHS));
}

// Holds the scanner's messages in the order they were reported, as line:column: text.
struct Lexical {
    std::vector<std::string> Messages;
};

// Parses one expression with its own message handler: messages go to lex when it is given and are
// dropped otherwise. The handler keeps the bare pointer, so lex must live until the call returns.
// The parser is gone by then, and callers use the returned tree without it.
std::expected<ExprPtr, Error> ParseQuietly(const std::string& text, Lexical* lex = nullptr) {
    Parser p(text, [lex](int line, int column, std::string_view m) {
        if (lex) lex->Messages.push_back(std::to_string(line) + ":" + std::to_string(column) + ": " + std::string(m));
    });
    return p.ParseExpr();
}

// One text with its expected outcome. Want serves success and failure alike, so a case that should
// fail but parses, or the reverse, shows up as a text mismatch without a separate flag.
struct Case {
    const char* Text;
    const char* Want;   // String() of the tree, or the error's text
    const char* Shape;  // grouping, when the case is about it
};

// A parse that succeeds gives the tree's text form; one that fails gives its error.
const Case kCases[] = {
    // Field references.
    {"cnt == 5", "cnt == 5.000", nullptr},
    {"$cnt == 5", "cnt == 5.000", nullptr},
    {"Cnt == 5", "Cnt == 5.000", nullptr},
    {"pos == 1", "pos == 1.000", nullptr},
    {"name == 5", "Parsing error: tok=ILLEGAL, lit=name", nullptr},
    {"_cnt == 5", "Parsing error: tok=ILLEGAL, lit=_cnt", nullptr},
    {"$name == 5", "name == 5.000", nullptr},
    {"[name] == 5", "name == 5.000", nullptr},
    {"$5 == 1", "\"$5\" == 1.000", nullptr},
    {"$ \"x\" == 1", "Parsing error: tok=ILLEGAL, lit=\"x\"", nullptr},
    {"[props][name] == \"x\"", "props.name == \"x\"", nullptr},
    {"[a][b][c] == 1", "a.b.c == 1.000", nullptr},
    {"[@b] == 1", "\"@b\" == 1.000", nullptr},
    {"[a][@b] == 1", "\"a.@.b\" == 1.000", nullptr},
    {"[\"x\"] == 1", "\"\\\"x\\\"\" == 1.000", nullptr},
    {"Cé == 1", "\"Cé\" == 1.000", nullptr},
    {"$имя == 1", "\"имя\" == 1.000", nullptr},
    // Texts and regular expressions: quotes and slashes dropped, escapes kept as written.
    {"Ca == \"abc\"", "Ca == \"abc\"", nullptr},
    {"Ca == \"a b\\\"c\"", "Ca == \"a b\\\\\\\"c\"", nullptr},
    {"Ca == 'abc'", "Parsing error: tok=ILLEGAL, lit='abc'", nullptr},
    {"Ca == `abc`", "Parsing error: tok=ILLEGAL, lit=`abc`", nullptr},
    {"Ca =~ /x y/", "Ca =~ \"xy\"", nullptr},
    {"Ca =~ /^a.*$/", "Ca =~ \"^a.*$\"", nullptr},
    {"Ca =~ /a [b] \"c d\"/", "Ca =~ \"a[b]\\\"c d\\\"\"", nullptr},
    {"Ca =~ /a/* c */b/", "Ca =~ \"ab\"", nullptr},
    // Numbers.
    {"Ca == 017", "Ca == 17.000", nullptr},
    {"Ca == 09", "Ca == 9.000", nullptr},
    {"Ca == 0x1p4", "Ca == 16.000", nullptr},
    {"Ca == 0x_1p-1", "Ca == 0.500", nullptr},
    {"Ca == 1_000.5", "Ca == 1000.500", nullptr},
    {"Ca == .5", "Ca == 0.500", nullptr},
    {"Ca == 2.5e1", "Ca == 25.000", nullptr},
    {"Ca == -2.5", "Ca == -2.500", nullptr},
    {"Ca == - 3", "Ca == -3.000", nullptr},
    {"Ca == 0x10", "Unable to parse number", nullptr},
    {"Ca == 0b1", "Unable to parse number", nullptr},
    {"Ca == 0o17", "Unable to parse number", nullptr},
    {"Ca == 0x1.8", "Unable to parse number", nullptr},
    {"Ca == 1__0", "Unable to parse number", nullptr},
    {"Ca == 1e400", "Unable to parse number", nullptr},
    {"Ca == 1e-400", "Ca == 0.000", nullptr},
    {"- Ca", "Parsing error: tok=ILLEGAL, lit=Ca", nullptr},
    // Operators across blanks, keywords in any case.
    {"Ca ! = 5", "Ca != 5.000", nullptr},
    {"Ca = = 5", "Ca == 5.000", nullptr},
    {"Ca = ~ /x/", "Ca =~ \"x\"", nullptr},
    {"Ca ! ~ /x/", "Ca !~ \"x\"", nullptr},
    {"Ca < = 5", "Ca <= 5.000", nullptr},
    {"Ca<5", "Ca < 5.000", nullptr},
    {"Ca>=5", "Ca >= 5.000", nullptr},
    {"Ca > -5", "Ca > -5.000", nullptr},
    {"Ca = 5", "ILLEGAL 5", nullptr},
    {"Ca ! 5", "ILLEGAL 5", nullptr},
    {"ca == TrUe", "ca == true", nullptr},
    {"Ca == false", "Ca == false", nullptr},
    {"Ca not in [1, 2]", "Ca NOT IN [1 2]", nullptr},
    {"Ca NoT In [1, 2]", "Ca NOT IN [1 2]", nullptr},
    {"Ca ın [1, 2]", "Ca IN [1 2]", nullptr},  // the dotless i's upper case is I
    {"Ca == 1 NOT Cb", "ILLEGAL NOT", nullptr},
    {"Ca == 1 not", "ILLEGAL not", nullptr},
    {"NOT Ca", "Parsing error: tok=ILLEGAL, lit=NOT", nullptr},
    {"Ca /* why */ == // the rest of the line\n 5", "Ca == 5.000", nullptr},
    // Lists: a bracket of one token is a path; a list reads as JSON.
    {"Ca IN [1, 2]", "Ca IN [1 2]", nullptr},
    {"Ca IN [1, 2.5, 1e21]", "Ca IN [1 2.5 1e+21]", nullptr},
    {"Ca IN [\"x\", \"y z\"]", "Ca IN [x y z]", nullptr},
    {"Ca IN [1 2]", "Ca IN [12]", nullptr},
    {"Ca IN [1]", "Ca IN \"1\"", nullptr},
    {"Ca IN [x]", "Ca IN x", nullptr},
    {"Ca IN [1, \"a\"]", "Slice of unknow type \"a\" text", nullptr},
    {"Ca IN [\"a\", 1]", "Slice of unknow type 1 number", nullptr},
    {"Ca IN [true, false]", "Slice of unknow type true boolean", nullptr},
    {"Ca IN [null, 1]", "Slice of unknow type null null", nullptr},
    {"Ca IN [a, b]", "Empty Slice not castable", nullptr},
    {"Ca IN [1, 1e400]", "Empty Slice not castable", nullptr},
    // Grouping: precedence down the right spine, equal precedence to the right.
    {"Ca == 1 OR Cb == 2 AND Cc == 3", "Ca == 1.000 OR Cb == 2.000 AND Cc == 3.000",
     "{Ca == 1.000} OR {{Cb == 2.000} AND {Cc == 3.000}}"},
    {"Ca == 1 AND Cb == 2 OR Cc == 3", "Ca == 1.000 AND Cb == 2.000 OR Cc == 3.000",
     "{{Ca == 1.000} AND {Cb == 2.000}} OR {Cc == 3.000}"},
    {"Ca AND Cb AND Cc", "Ca AND Cb AND Cc", "Ca AND {Cb AND Cc}"},
    {"Ca OR Cb XOR Cc", "Ca OR Cb XOR Cc", "Ca OR {Cb XOR Cc}"},
    {"Ca NAND Cb OR Cc AND Cd", "Ca NAND Cb OR Cc AND Cd", "{Ca NAND Cb} OR {Cc AND Cd}"},
    {"Ca == Cb == Cc", "Ca == Cb == Cc", "Ca == {Cb == Cc}"},
    {"(Ca OR Cb) AND Cc", "(Ca OR Cb) AND Cc", "(Ca OR Cb) AND Cc"},
    {"Ca AND (Cb OR Cc) == TRUE", "Ca AND (Cb OR Cc) == true", "Ca AND {(Cb OR Cc) == true}"},
    // Where the text ends.
    {"Ca == 1 )", "Ca == 1.000", nullptr},
    {"Ca == 1 Cb", "Ca == 1.000", nullptr},
    {"Ca == 1 name", "ILLEGAL name", nullptr},
    {"Ca == 1 , x", "ILLEGAL ,", nullptr},
    {"(Ca == 1 [x])", "(Ca == 1.000)", nullptr},  // the path's last raw token, ")", is held
    {"( Ca == 1", "Missing )", nullptr},
    {"(Ca ==)", "Parsing error: tok=), lit=)", nullptr},
    {"(Ca == 1 OR name)", "Parsing error: tok=ILLEGAL, lit=name", nullptr},
    {"", "Parsing error: tok=EOF, lit=", nullptr},
    {" \t\n ", "Parsing error: tok=EOF, lit=", nullptr},
    {"// only a comment", "Parsing error: tok=EOF, lit=", nullptr},
    {"Ca ==", "Parsing error: tok=EOF, lit=", nullptr},
    {"Ca == 1 OR", "Parsing error: tok=EOF, lit=", nullptr},
    {"TRUE", "true", nullptr},
    // Unterminated texts end the parse with an error.
    {"Ca == /abc", "condition ends inside a /regular expression/", nullptr},
    {"Ca =~ /a//b/", "condition ends inside a /regular expression/", nullptr},
    {"Ca == 1 /abc", "condition ends inside a /regular expression/", nullptr},
    {"Ca IN [1, 2", "condition ends inside [brackets]", nullptr},
    {"Ca IN [", "condition ends inside [brackets]", nullptr},
    {"Ca IN [x", "condition ends inside [brackets]", nullptr},
    {"[a][", "condition ends inside [brackets]", nullptr},
    {"Ca == \"", "condition has a quoted text without its closing quote", nullptr},
    {"Ca == \"abc", "condition has a quoted text without its closing quote", nullptr},
    {"Ca == \"abc\\\"", "condition has a quoted text without its closing quote", nullptr},
    {"Ca == \"abc\n\" OR TRUE", "condition has a quoted text without its closing quote", nullptr},
    {"Ca == 1 \"abc", "condition has a quoted text without its closing quote", nullptr},
    {"Ca IN [\"a\n, \"b\"]", "condition has a quoted text without its closing quote", nullptr},
    {"[\"a\n] == 1", "condition has a quoted text without its closing quote", nullptr},
    {"Ca =~ /\"a\n/", "condition has a quoted text without its closing quote", nullptr},
};

TEST(ConditionParse, TreeOrError) {
    for (const auto& c : kCases) {
        auto r = ParseQuietly(c.Text);
        std::string got = r ? (*r)->String() : r.error().Message();
        EXPECT_EQ(got, c.Want) << "text: " << c.Text;
        // The guard on r keeps an error from being dereferenced. If a parse failed unexpectedly,
        // the comparison above has already reported it, and the loop goes on to the next case.
        if (c.Shape && r) {
            EXPECT_EQ(Shape(**r), c.Shape) << "text: " << c.Text;
        }
        if (r) {
            // The depth limit rests on Height being right. Chains that grow on the right are the
            // telling cases, since an operator added deep down must also raise the nodes above it:
            // Ca AND Cb AND Cc has height 3.
            EXPECT_EQ((*r)->Height, TrueHeight(**r)) << "text: " << c.Text;
        }
    }
}

// The scanner's messages and the result of the parse are separate. Ca == 09 reports a bad octal
// digit and still gives a tree with 9.000, while Ca == 0x10 reports nothing and yet fails with
// "Unable to parse number".
TEST(ConditionParse, LexicalErrorsAreReportedAndScanningGoesOn) {
    struct LexCase {
        const char* Text;
        const char* Want;  // the tree, as with the parse cases
        // Lines and columns count from 1, and the column is where the token starts: after the line
        // break, 0x stands behind two blanks, hence 2:3. An empty list asserts that nothing was
        // reported.
        std::vector<std::string> Messages;
    } cases[] = {
        {"Ca == \"abc", "condition has a quoted text without its closing quote", {"1:7: literal not terminated"}},
        {"Ca == 09", "Ca == 9.000", {"1:7: invalid digit '9' in octal literal"}},
        {"Ca == 0x10", "Unable to parse number", {}},
        {"Ca ==\n  0x", "Unable to parse number", {"2:3: hexadecimal literal has no digits"}},
        {"Ca == 1 /* open", "Ca == 1.000", {"1:9: comment not terminated"}},
        {"Ca == \"a\\qb\"", "Ca == \"a\\\\qb\"", {"1:7: invalid char escape"}},
        {"Ca == 'ab'", "Parsing error: tok=ILLEGAL, lit='ab'", {"1:7: invalid char literal"}},
        {"Ca == 1 \xff", "ILLEGAL \xff", {"1:9: invalid UTF-8 encoding"}},
    };
    for (const auto& c : cases) {
        // A fresh collector per case, so that messages from one text cannot count for the next.
        Lexical lex;
        auto r = ParseQuietly(c.Text, &lex);
        std::string got = r ? (*r)->String() : r.error().Message();
        EXPECT_EQ(got, c.Want) << "text: " << c.Text;
        EXPECT_EQ(lex.Messages, c.Messages) << "text: " << c.Text;
    }
}

TEST(ConditionParse, LexicalErrorsGoToStandardErrorByDefault) {
    // Capturing starts before the parser is built and ends right after the parse, so that the
    // string holds the output of this parse alone.
    testing::internal::CaptureStderr();
    auto r = NewParser("Ca == 09").ParseExpr();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    // With no handler given, the usual line:column: text form gets "condition:" in front and a
    // line break at the end.
    EXPECT_EQ(err, "condition:1:7: invalid digit '9' in octal literal\n");
}

// Joins n copies of s; n = 0 gives an empty text. Reserving the full size first avoids regrowing
// for the long inputs, such as 100000 copies of a nine-byte clause.
std::string Repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Deep trees are refused before they are built, so that neither the parser's recursion
// nor a later evaluation or destruction can exhaust the stack.
TEST(ConditionParse, DepthIsBounded) {
    const std::string tooDeep = "condition nested more than 1000 levels deep";
    // The cases sit on both sides of the limit of 1000 levels. 999 parentheses around TRUE make
    // 999 + 1 = 1000 and pass. A comparison has two levels of its own, so 998 parentheses are the
    // most it can have. Operators of equal precedence nest to the right, so 999 ORs also make 1000
    // levels and one more is refused. In the deep left side, 997 + 2 levels stand below AND, again
    // 1000.
    struct DepthCase {
        std::string Name;
        std::string Text;
        bool Ok;
    } cases[] = {
        {"100000 nested parentheses", Repeat("(", 100000) + "TRUE" + Repeat(")", 100000), false},
        {"100000 unclosed parentheses", Repeat("(", 100000), false},
        {"chain of 100000 ANDs", "TRUE" + Repeat(" AND TRUE", 100000), false},
        {"chain of 100000 comparisons", "1" + Repeat(" == 1", 100000), false},
        {"999 nested parentheses", Repeat("(", 999) + "TRUE" + Repeat(")", 999), true},
        {"chain of 999 ORs", "FALSE" + Repeat(" OR FALSE", 998) + " OR TRUE", true},
        {"chain of 1000 ORs", "FALSE" + Repeat(" OR FALSE", 999) + " OR TRUE", false},
        {"998 parentheses around a comparison", Repeat("(", 998) + "Ca == 1" + Repeat(")", 998), true},
        {"999 parentheses around a comparison", Repeat("(", 999) + "Ca == 1" + Repeat(")", 999), false},
        {"deep left side", Repeat("(", 997) + "Ca == 1" + Repeat(")", 997) + " AND TRUE", true},
        {"deep left side, one too many", Repeat("(", 998) + "Ca == 1" + Repeat(")", 998) + " AND TRUE", false},
        {"100000 clauses in parentheses", "(TRUE)" + Repeat(" AND (TRUE)", 100000), false},
    };
    for (const auto& c : cases) {
        auto r = ParseQuietly(c.Text);
        if (c.Ok) {
            // gtest evaluates the streamed part only when the assertion fails, so error() is not
            // called on a result that holds a tree.
            ASSERT_TRUE(r.has_value()) << c.Name << ": " << r.error().Message();
            EXPECT_LE((*r)->Height, kMaxDepth) << c.Name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.Name;
            // The unclosed parentheses give this message too, and not "Missing )", because the
            // limit is met long before the end of the text.
            EXPECT_EQ(r.error().Message(), tooDeep) << c.Name;
        }
    }
}

// The operators' placement, checked against the plain reading of the rule: from the root,
// go down the right side past every operator of no higher precedence.
TEST(ConditionParse, PlacementMatchesTheRuleOnRandomChains) {
    // A node of the reference tree. A leaf has a null Op and no children; an operator node has
    // both children, which the walk down the right side relies on.
    struct Node {
        std::string Leaf;
        const char* Op = nullptr;
        std::unique_ptr<Node> L, R;
    };
    struct OpInfo {
        const char* Name;
        int Prec;
    };
    // Several operators share each precedence, so that random chains mix equal and different
    // levels. The numbers must agree with those checked in TokenNamesAndPrecedence.
    const OpInfo ops[] = {{"OR", 1}, {"XOR", 1}, {"AND", 2}, {"NAND", 2}, {"==", 3}, {"<=", 3}, {"=~", 3}, {"NOT IN", 3}};
    // Prints the reference tree in the same notation as Shape, so that the two can be compared as
    // strings. It is a std::function because the lambda has to call itself by name.
    std::function<std::string(const Node&)> shape = [&](const Node& n) -> std::string {
        if (!n.Op) return n.Leaf;
        auto side = [&](const Node& s) { return s.Op ? "{" + shape(s) + "}" : shape(s); };
        return side(*n.L) + " " + n.Op + " " + side(*n.R);
    };
    // A fixed seed gives the same 300 chains on every run, so a failure can be repeated. The
    // unsigned multiplication wraps modulo 2^32, and the result is taken from the upper 16 bits,
    // since the low bits of such a generator repeat in short cycles.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 300; ++round) {
        // 1 to 12 operators, so the added leaves run at most from Cxa to Cxl. Their distinct names
        // make a misplaced operand visible in the printed shape.
        size_t count = 1 + next(12);
        std::string text = "Ca";
        auto root = std::make_unique<Node>();
        root->Leaf = "Ca";
        // Precedence of the operator at the root, 0 while the root is still a leaf. It changes
        // only when a new root is put on top.
        int rootPrec = 0;
        for (size_t i = 0; i < count; ++i) {
            const OpInfo& op = ops[next(std::size(ops))];
            std::string leaf = std::string("Cx") + static_cast<char>('a' + i);
            text += std::string(" ") + op.Name + " " + leaf;
            auto rhs = std::make_unique<Node>();
            rhs->Leaf = leaf;
            // Compares pointers, not text: Op was copied from this same table, so the addresses
            // agree. A leaf's null Op matches no entry and gives 0.
            auto prec = [&](const Node& n) {
                for (const auto& o : ops) {
                    if (n.Op == o.Name) return o.Prec;
                }
                return 0;
            };
            // An operator that binds less tightly than the root takes the whole tree as its left
            // side. For Ca == Cxa AND Cxb, 3 > 2 holds, which gives {Ca == Cxa} AND Cxb. A lone
            // leaf is taken the same way.
            if (!root->Op || rootPrec > op.Prec) {
                auto n = std::make_unique<Node>();
                n->Op = op.Name;
                n->L = std::move(root);
                n->R = std::move(rhs);
                root = std::move(n);
                rootPrec = op.Prec;
            } else {
                // Otherwise the root stays and the operator goes in on the right spine. For Ca OR
                // Cxa AND Cxb == Cxc the walk passes AND, as 2 <= 3, and stops above the leaf Cxb,
                // giving Ca OR {Cxa AND {Cxb == Cxc}}. The <= sends equal precedence down too, so
                // Ca AND Cxa AND Cxb becomes Ca AND {Cxa AND Cxb}.
                Node* at = root.get();
                while (at->R->Op && prec(*at->R) <= op.Prec) at = at->R.get();
                auto n = std::make_unique<Node>();
                n->Op = op.Name;
                // The old right subtree has to move under the new node first; assigning at->R
                // before that would destroy it.
                n->L = std::move(at->R);
                n->R = std::move(rhs);
                at->R = std::move(n);
            }
        }
        auto r = ParseQuietly(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().Message();
        EXPECT_EQ(Shape(**r), shape(*root)) << text;
        EXPECT_EQ((*r)->Height, TrueHeight(**r)) << text;
    }
}

// Other deep structures a text can hold: a list element and a regular expression.
TEST(ConditionParse, DeepListElementsAndPatterns) {
    // Deep enough to overflow the stack of a recursive printer.
    std::string deepMap = Repeat("{\"a\":", 30000) + "1" + Repeat("}", 30000);
    // Want shows how the message quotes the element that rules the list out: the map with 30000
    // levels appears as {...}, while one with two levels appears in full. The map stands first in
    // one case and after a number in the other.
    struct Case {
        std::string Name;
        std::string Text;
        std::string Want;
    } cases[] = {
        {"deep first element", "Ca IN [" + deepMap + ", 1]", "Slice of unknow type {...} map"},
        {"shallow element", "Ca IN [1, {\"a\": {\"b\": 2}}]", "Slice of unknow type {\"a\":{\"b\":2}} map"},
    };
    for (const auto& c : cases) {
        auto r = ParseQuietly(c.Text);
        ASSERT_FALSE(r.has_value()) << c.Name;
        EXPECT_EQ(r.error().Message(), c.Want) << c.Name;
    }
    // RE2 refuses or compiles a deeply nested pattern without recursing on the stack; one
    // longer than a pattern may be is refused before RE2 sees it.
    std::string pattern = Repeat("(", 2000) + "a" + Repeat(")", 2000);
    auto tree = ParseQuietly("Cb =~ \"" + pattern + "\"");
    ASSERT_TRUE(tree.has_value());
    auto r = Evaluate(tree->get(), Doc{{"Cb", "a"}});
    // An error or a match is accepted, but not a result of false: the 2000 groups enclose a plain
    // a, which is the field's value.
    EXPECT_TRUE(!r.has_value() || *r);
    // 60001 bytes of pattern against 4001 above. The refusal comes from the parse, so there is no
    // tree to evaluate.
    std::string longer = Repeat("(", 30000) + "a" + Repeat(")", 30000);
    auto refused = ParseQuietly("Cb =~ \"" + longer + "\"");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(cust_error::PatternTooLarge())) << refused.error().Message();
}

// A where text comes from outside: a regular expression longer than a pattern may be, one
// that compiles to a larger program, or patterns that together are too long, refuse the
// condition with the store's code before any document is read, and at once; patterns
// within the bounds still work, and one taken from a document is held to the same bounds.
TEST(ConditionParse, RegularExpressionsBeyondTheBoundsAreRefused) {
    // Builds .*n0|.*n1|.*n2 and so on until the size is reached, then cuts to exactly that many
    // bytes. The cut may fall inside a branch, since a trailing bar, dot or star still leaves a
    // valid expression.
    auto alternation = [](size_t bytes) {
        std::string p;
        for (int i = 0; p.size() < bytes; ++i) p += (p.empty() ? "" : "|") + std::string(".*n") + std::to_string(i);
        return p.substr(0, bytes);
    };
    // Exactly kMaxPatternLength bytes, ending in |b. The long run of a's cannot match the value
    // abc used below, so the match must come from the b branch, which shows that the pattern's end
    // was kept and that the search is not tied to the start of the value.
    std::string atLimit = std::string(kMaxPatternLength - 2, 'a') + "|b";
    // Length alone does not decide: (abcdefghijkl){1000} has 20 bytes but stands for 12000
    // characters. For the sum, 4 * 4000 + 1000 = 17000 bytes are refused, while 3 * 4000 + 3 =
    // 12003 are accepted.
    struct Case {
        std::string Name;
        std::string Text;
        bool Refused;
    } cases[] = {
        {"100 KB alternation", "Cb =~ /" + alternation(100000) + "/", true},
        {"1 MB alternation, quoted", "Cb =~ \"" + alternation(1000000) + "\"", true},
        {"one byte over the length", "Cb =~ \"" + atLimit + "b\"", true},
        {"a short pattern with a large program", "Cb =~ \"(abcdefghijkl){1000}\"", true},
        {"one beyond RE2's memory budget", "Cb =~ /(\\pL|\\pN){1000}/", true},
        {"patterns too long together", Repeat("Cb =~ \"" + std::string(4000, 'a') + "\" OR ", 4) + "Cb =~ \"" + std::string(1000, 'a') + "\"", true},
        {"the longest pattern", "Cb =~ \"" + atLimit + "\"", false},
        {"patterns within the sum", Repeat("Cb =~ \"" + std::string(4000, 'a') + "\" OR ", 3) + "Cb =~ /^ab/", false},
    };
    for (const auto& c : cases) {
        // The clock covers the parse alone, because the refusal has to happen there, before a
        // document is involved.
        auto start = std::chrono::steady_clock::now();
        auto tree = ParseQuietly(c.Text);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.Refused) {
            ASSERT_FALSE(tree.has_value()) << c.Name;
            EXPECT_TRUE(tree.error().Is(cust_error::PatternTooLarge())) << c.Name << ": " << tree.error().Message();
            EXPECT_EQ(tree.error().Message(), "#30001 regular expression too large") << c.Name;
        } else {
            ASSERT_TRUE(tree.has_value()) << c.Name << ": " << tree.error().Message();
            auto r = Evaluate(tree->get(), Doc{{"Cb", "abc"}});
            ASSERT_TRUE(r.has_value()) << c.Name << ": " << r.error().Message();
            EXPECT_TRUE(*r) << c.Name;
        }
        EXPECT_LT(took, std::chrono::seconds(2)) << c.Name;
    }
    // Here the pattern is a field's value, unknown while parsing, so the parse succeeds and the
    // error comes from Evaluate instead.
    auto fromDocument = ParseQuietly("Ca =~ Cb");
    ASSERT_TRUE(fromDocument.has_value());
    auto r = Evaluate(fromDocument->get(), Doc{{"Ca", "abc"}, {"Cb", alternation(100000)}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(cust_error::PatternTooLarge())) << r.error().Message();
}

TEST(ConditionParse, TokenNamesAndPrecedence) {
    EXPECT_EQ(String(Token::NotIn), "NOT IN");
    EXPECT_EQ(String(Token::Eof), "EOF");
    // Numbers that stand for no token, whether between the known ones, past them or negative, give
    // an empty text.
    EXPECT_EQ(String(static_cast<Token>(2)), "");
    EXPECT_EQ(String(static_cast<Token>(25)), "");
    EXPECT_EQ(String(static_cast<Token>(28)), "");
    EXPECT_EQ(String(static_cast<Token>(-1)), "");
    // Operators fill 11 to 24 without a gap, and whatever is no operator has precedence 0. A token
    // added or moved in the enumeration therefore shows up here.
    for (int n = 0; n <= 28; ++n) {
        auto t = static_cast<Token>(n);
        EXPECT_EQ(IsOperator(t), n >= 11 && n <= 24) << n;
        int want = (t == Token::Or || t == Token::Xor) ? 1 : (t == Token::And || t == Token::Nand) ? 2 : IsOperator(t) ? 3 : 0;
        EXPECT_EQ(Precedence(t), want) << n;
    }
}

}  // namespace
}  // namespace velmora::pdb::conditions
