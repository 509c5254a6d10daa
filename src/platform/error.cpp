/*
 * Implements the error value as a shared pointer to a constant node, with a null pointer for
 * success. The factories fill a node once and then hand it over, so copies are cheap and share
 * identity. Wrap and Join nest errors as children, and Is, AsStatus and AsProgram search that tree
 * depth first, testing a node before its children and stopping at the first match.
 */
#include "platform/error.h"

namespace velmora {

struct Error::Node {
    Kind kind = Kind::None;
    std::string text;  // Text, Status: the whole text; Wrap: the words
    uint32_t status = 0;
    ProgramError program;
    std::vector<Error> children;  // Wrap: one; Join: the members
};

Error Error::Text(std::string text) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::Text;
    n->text = std::move(text);
    return Error(std::move(n));
}

Error Error::Status(uint32_t code, std::string reason) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::Status;
    n->status = code;
    n->text = std::move(reason);
    return Error(std::move(n));
}

Error Error::Program(int64_t code, std::string context, std::string message) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::Program;
    n->program = ProgramError{code, std::move(context), std::move(message)};
    return Error(std::move(n));
}

Error Error::Wrap(std::string words, Error inner) {
    // Returning success untouched lets callers wrap a result without testing it first.
    if (inner.Ok()) return inner;
    auto n = std::make_shared<Node>();
    n->kind = Kind::Wrap;
    n->text = std::move(words);
    n->children.push_back(std::move(inner));
    return Error(std::move(n));
}

Error Error::Join(std::vector<Error> errors) {
    std::vector<Error> kept;
    for (auto& e : errors)
        if (!e.Ok()) kept.push_back(std::move(e));
    // A single failure still becomes a Join node, so Unwrap gives nullptr for it and Members gives
    // one entry.
    if (kept.empty()) return Error();
    auto n = std::make_shared<Node>();
    n->kind = Kind::Join;
    n->children = std::move(kept);
    return Error(std::move(n));
}

Error::Kind Error::GetKind() const { return node_ ? node_->kind : Kind::None; }

std::string Error::Message() const {
    if (!node_) return {};
    switch (node_->kind) {
    case Kind::None: return {};
    case Kind::Text:
    case Kind::Status: return node_->text;
    case Kind::Program: {
        const auto& p = node_->program;
        std::string s;
        if (!p.Context.empty()) s = p.Context + ": ";
        s += "#" + std::to_string(p.Code) + " " + p.Message;
        return s;
    }
    // Words "open: " around the text "short buffer" print as "open: short buffer"; no separator is
    // added, so the words must bring their own.
    case Kind::Wrap: return node_->text + node_->children.front().Message();
    case Kind::Join: {
        std::string s;
        for (size_t i = 0; i < node_->children.size(); ++i) {
            if (i) s += '\n';
            s += node_->children[i].Message();
        }
        return s;
    }
    }
    return {};
}

const Error* Error::Unwrap() const {
    if (!node_ || node_->kind != Kind::Wrap) return nullptr;
    return &node_->children.front();
}

const std::vector<Error>& Error::Members() const {
    // Static, so the returned reference stays valid after the call.
    static const std::vector<Error> none;
    if (!node_ || node_->kind != Kind::Join) return none;
    return node_->children;
}

bool Error::Is(const Error& target) const {
    // Success matches only success; without this test the lines below would dereference null.
    if (!node_ || !target.node_) return node_ == target.node_;
    if (node_ == target.node_) return true;
    // Status errors match by code alone, whatever their reason texts. Other kinds need the same
    // node, so two Text errors with equal words do not match.
    if (node_->kind == Kind::Status && target.node_->kind == Kind::Status &&
        node_->status == target.node_->status)
        return true;
    for (const auto& c : node_->children)
        if (c.Is(target)) return true;
    return false;
}

std::optional<uint32_t> Error::AsStatus() const {
    if (!node_) return std::nullopt;
    if (node_->kind == Kind::Status) return node_->status;
    for (const auto& c : node_->children)
        if (auto s = c.AsStatus()) return s;
    return std::nullopt;
}

// The pointer leads into the shared node and is valid only while some Error still holds that node,
// directly or as a child.
const Error::ProgramError* Error::AsProgram() const {
    if (!node_) return nullptr;
    if (node_->kind == Kind::Program) return &node_->program;
    for (const auto& c : node_->children)
        if (auto p = c.AsProgram()) return p;
    return nullptr;
}

// One static instance gives every copy the same node, which is what Is and SameAs compare; a fresh
// Text("short buffer") would not match it.
const Error& ShortBuffer() {
    static const Error e = Error::Text("short buffer");
    return e;
}

}  // namespace velmora
