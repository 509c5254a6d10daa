/*
 * Parses condition texts, evaluates the resulting trees against documents and compares the outcome
 * with an expected boolean or an exact error message. A table holds the language rules one row at
 * a time, and a single test runs all of it. Further tests cover a null tree, trees at the parser's
 * depth limit, and one tree shared by several threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store/pdb/conditions/evaluate.h"
#include "store/pdb/conditions/parser.h"

namespace velmora::pdb::conditions {
namespace {

// Want counts only when Err is null; rows that expect an error carry false there just to fill the
// field.
struct EvalCase {
    const char* Condition;
    Doc Document;
    bool Want;
    const char* Err;  // the evaluation error, or nullptr
};

// Error messages are compared character by character, with their capitals and spelling, so
// rewording one in the evaluator breaks its row here. Numbers appear in many of them with three
// decimals, as 5.000 for 5, but list elements are printed short, as in [1 2.5].
std::vector<EvalCase> Cases() {
    // num and text hold the same digit as a number and as a string. Running one condition on both
    // shows that nothing is converted: Ca == 5 is true for num and an error for text.
    Doc num{{"Ca", 5}};
    Doc text{{"Ca", "5"}};
    // Some rows look alike but take different paths. A single element in brackets is read as a
    // field name, so Ca IN [1] looks for a field called 1, while [1, 5] is a list. [props][name]
    // asks for the one key "props.name" and does not step into a nested map.
    return {
        // Comparisons take the kind of the left side.
        {"Ca == 5", num, true, nullptr},
        {"Ca == 5", text, false, "cannot compare string with non-string"},
        {"Ca == \"5\"", text, true, nullptr},
        {"Ca == \"abc\"", {{"Ca", "abc"}}, true, nullptr},
        {"Ca == \"a\\\"b\"", {{"Ca", "a\\\"b"}}, true, nullptr},  // escapes are not decoded
        {"Ca != \"5\"", text, false, nullptr},
        {"Ca != 4", num, true, nullptr},
        {"Ca != \"x\"", num, false, "cannot compare number with non-number"},
        {"Ca == TRUE", {{"Ca", true}}, true, nullptr},
        {"Ca == FALSE", {{"Ca", true}}, false, nullptr},
        {"Ca == 1", {{"Ca", true}}, false, "Cannot compare boolean with non-boolean"},
        {"Ca != 1", {{"Ca", true}}, false, "cannot compare boolean with non-boolean"},
        {"5 == 5", {}, true, nullptr},
        {"[1, 2] == 1", {}, false, nullptr},
        {"[1, 2] != 1", {}, true, nullptr},
        {"Ca < 6 AND Ca <= 5 AND Ca >= 5", num, true, nullptr},
        {"Ca > 5", num, false, nullptr},
        {"Ca < 1", text, false, "literal is not a number: \"5\""},
        {"1 < Ca", text, false, "literal is not a number: \"5\""},
        // Field lookup: one top-level key, names keep their case.
        {"cnt == 5", {{"cnt", 5}}, true, nullptr},
        {"$cnt == 5", {{"cnt", 5}}, true, nullptr},
        {"Cnt == 5", {{"cnt", 5}}, false, "argument: Cnt not found"},
        {"$name == \"n\"", {{"name", "n"}}, true, nullptr},
        {"[props][name] == \"x\"", {{"props.name", "x"}}, true, nullptr},
        {"[props][name] == \"x\"", {{"props", Map{{"name", "x"}}}}, false, "argument: props.name not found"},
        {"Cm == 1", {{"Cm", Map{}}}, false, "unsupported argument Cm type: map"},
        {"Cl == 1", {{"Cl", List{1}}}, false, "unsupported argument Cl type: list"},
        {"Cn == 1", {{"Cn", nullptr}}, false, "unsupported argument Cn type: null"},
        {"Ca IN [1]", num, false, "argument: 1 not found"},
        // Both sides are always evaluated; the left side's error comes first.
        {"Ca > 2 AND Cb == \"x\"", {{"Ca", 1}}, false, "argument: Cb not found"},
        {"FALSE AND Cz == 1", {}, false, "argument: Cz not found"},
        {"Cy == 1 AND Cz == 1", {}, false, "argument: Cy not found"},
        // Logic.
        {"TRUE", {}, true, nullptr},
        {"TRUE AND FALSE", {}, false, nullptr},
        {"FALSE OR TRUE", {}, true, nullptr},
        {"TRUE XOR TRUE", {}, false, nullptr},
        {"TRUE XOR FALSE", {}, true, nullptr},
        {"TRUE NAND TRUE", {}, false, nullptr},
        {"TRUE NAND FALSE", {}, true, nullptr},
        {"(Ca == 5)", num, true, nullptr},
        {"Ca AND TRUE", num, false, "literal is not a boolean: 5.000"},
        {"TRUE OR Ca", text, false, "literal is not a boolean: \"5\""},
        {"Ca XOR Cb", {{"Ca", 1.5}, {"Cb", "b"}}, false, "literal is not a boolean: 1.500"},
        {"Ca", num, false, "unexpected result of the root expression: NumberLiteral{5.000}"},
        {"Ca", {{"Ca", "x\ny"}}, false, "unexpected result of the root expression: StringLiteral{\"x\\ny\"}"},
        {"Ca", {{"Ca", true}}, true, nullptr},
        // Regular expressions: RE2, unanchored.
        {"Ca =~ /^ab/", {{"Ca", "abc"}}, true, nullptr},
        {"Ca =~ /^ab/", {{"Ca", "cab"}}, false, nullptr},
        {"Ca =~ /b/", {{"Ca", "abc"}}, true, nullptr},
        {"Ca !~ /^ab/", {{"Ca", "abc"}}, false, nullptr},
        {"Ca =~ /x y/", {{"Ca", "axyb"}}, true, nullptr},
        {"Ca =~ /^\\d+$/", {{"Ca", "123"}}, true, nullptr},
        {"Ca =~ Cb", {{"Ca", "abc"}, {"Cb", "^a"}}, true, nullptr},
        {"Ca =~ (\"c$\")", {{"Ca", "abc"}}, true, nullptr},
        {"Ca =~ /x/", num, false, "literal is not a string: 5.000"},
        {"Ca =~ Cb", {{"Ca", "abc"}, {"Cb", 5}}, false, "literal is not a string: 5.000"},
        {"Ca =~ \"(\"", {{"Ca", "abc"}}, false, "missing ): ("},
        {"Ca !~ Cb", {{"Ca", "abc"}, {"Cb", "a**"}}, false, "bad repetition operator: **"},
        // Lists.
        {"Ca IN [\"x\", \"y\"]", {{"Ca", "y"}}, true, nullptr},
        {"Ca IN [\"x\", \"y\"]", {{"Ca", "z"}}, false, nullptr},
        {"Ca NOT IN [\"x\", \"y\"]", {{"Ca", "z"}}, true, nullptr},
        {"Ca NOT IN [\"x\", \"y\"]", num, false, "literal is not a slice of float64: [x y]"},
        {"Ca IN [1, 5]", num, true, nullptr},
        {"Ca NOT IN [1, 5]", num, false, nullptr},
        {"Ca IN [1, 2.5]", text, false, "literal is not a slice of string: [1 2.5]"},
        {"TRUE IN [1, 2]", {}, false, "can not evaluate Literal of unknow type true BooleanLiteral"},
        {"[1, 2] NOT IN [1, 2]", {}, false, "can not evaluate Literal of unknow type [1 2] SliceNumberLiteral"},
    };
}

TEST(ConditionEvaluate, ResultOrError) {
    for (const auto& c : Cases()) {
        auto tree = Parser(c.Condition, [](int, int, std::string_view) {}).ParseExpr();
        // Each condition in the table must parse, including those that expect an error, since the
        // messages listed are those of Evaluate.
        ASSERT_TRUE(tree.has_value()) << c.Condition << ": " << tree.error().Message();
        auto r = Evaluate(tree->get(), c.Document);
        // A row that succeeds where it should fail, or the reverse, ends the whole test; a wrong
        // message or value is only recorded and the next row runs.
        if (c.Err) {
            ASSERT_FALSE(r.has_value()) << c.Condition;
            EXPECT_EQ(r.error().Message(), c.Err) << c.Condition;
        } else {
            ASSERT_TRUE(r.has_value()) << c.Condition << ": " << r.error().Message();
            EXPECT_EQ(*r, c.Want) << c.Condition;
        }
    }
}

// A null tree must give an error and not simply false, so callers can tell it from a condition
// that did not match.
TEST(ConditionEvaluate, NoExpression) {
    auto r = Evaluate(nullptr, Doc{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "provided expression is nil");
}

// The deepest trees the parser accepts evaluate (and are freed) without trouble.
TEST(ConditionEvaluate, DeepestAcceptedTrees) {
    // Builds kMaxDepth / 2 comparisons joined by OR; a limit of 20 would give Ca == 0 up to Ca ==
    // 9. The document holds 7, so the result is true only while the limit is at least 16.
    std::string chain = "Ca == 0";
    for (size_t i = 1; i < kMaxDepth / 2; ++i) chain += " OR Ca == " + std::to_string(i);
    // Two levels for the comparison plus kMaxDepth - 2 parentheses reach the limit exactly; one
    // more pair would go past it.
    std::string nested(kMaxDepth - 2, '(');  // the comparison is two levels
    nested += "Ca == 7";
    nested += std::string(kMaxDepth - 2, ')');
    for (const auto& text : {chain, nested}) {
        // The parser is a temporary and is gone after this line, so the tree has to stand on its
        // own during evaluation.
        auto tree = NewParser(text).ParseExpr();
        ASSERT_TRUE(tree.has_value()) << tree.error().Message();
        auto r = Evaluate(tree->get(), Doc{{"Ca", 7}});
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_TRUE(*r);
    }
}

// One tree, read by several threads at once (the sanitizer build checks the accesses).
TEST(ConditionEvaluate, OneTreeManyThreads) {
    auto tree = NewParser("Ca =~ /^a/ AND Cb IN [1, 2] OR Cc == \"z\"").ParseExpr();
    ASSERT_TRUE(tree.has_value());
    // Each thread counts in its own element and the vector is never resized, so the counters need
    // no lock.
    std::vector<int> matches(4);
    {
        // The threads are joined at the end of this inner block, before the counts are read.
        std::vector<std::jthread> threads;
        for (size_t t = 0; t < matches.size(); ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 500; ++i) {
                    // Odd rounds have Ca "ab", which matches /^a/, and Cb 1 is in the list, so the
                    // condition holds. Even rounds have "ba", and Cc is "y" and not "z", so it
                    // does not. Each thread builds its own documents; only the tree is shared.
                    Doc d{{"Ca", i % 2 ? "ab" : "ba"}, {"Cb", 1}, {"Cc", "y"}};
                    auto r = Evaluate(tree->get(), d);
                    // An evaluation error is not counted, so it shows up as a total below 250.
                    if (r && *r) ++matches[t];
                }
            });
        }
    }
    // Half of the 500 rounds are odd, which makes 250 matches for each thread.
    for (int m : matches) EXPECT_EQ(m, 250);
}

}  // namespace
}  // namespace velmora::pdb::conditions
