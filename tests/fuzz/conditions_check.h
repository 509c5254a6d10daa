#pragma once
// What the condition fuzz target checks on every input, shared with the unit test that
// replays the kept inputs: a where text either fails to parse with an error text, or
// gives a tree within the depth limit that prints and evaluates on a fixed document
// (true, false or an error text), without crashing or hanging.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/pdb/conditions/evaluate.h"
#include "store/pdb/conditions/parser.h"

namespace velmora::fuzz {

inline const pdb::Doc& ConditionDocument() {
    static const pdb::Doc doc{
        {"Ca", 5},           {"Cb", "abc"},          {"Cc", true},         {"Cd", pdb::List{1, "x"}},
        {"Ce", pdb::Map{}},  {"Cf", nullptr},        {"props.name", "x"},  {"name", "n"},
        {"P", 2.5},          {"Cnt", -1},            {"1", "one"},
    };
    return doc;
}

// Empty on success, otherwise what went wrong.
inline std::string CheckCondition(std::span<const uint8_t> data) {
    using namespace pdb::conditions;
    std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    Parser p(std::move(text), [](int, int, std::string_view) {});
    auto tree = p.ParseExpr();
    if (!tree) return tree.error().Message().empty() ? "parse failed without an error text" : "";
    if (!*tree) return "parse gave no tree";
    if ((*tree)->Height > kMaxDepth) return "tree deeper than the limit";
    if ((*tree)->String().empty()) return "tree prints as nothing";
    auto r = Evaluate(tree->get(), ConditionDocument());
    if (!r && r.error().Message().empty()) return "evaluation failed without an error text";
    return "";
}

}  // namespace velmora::fuzz
