#pragma once
// The one error value of the whole program.
//
// An empty Error means success. A set Error is one of: a plain text, an OPC UA status
// code (with its reason text), a program error (numeric code, optional context and
// message), a wrapper around one inner error, or a join of several errors. Wrapping
// keeps the inner error reachable, so callers can still recognise a status code or a
// sentinel such as ShortBuffer() behind any number of wrapping words.
//
// The class is [[nodiscard]]: a returned Error that nobody looks at is a failure lost.
// Where ignoring one is right, say so with `(void)` and a comment.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class [[nodiscard]] Error {
public:
    enum class Kind : uint8_t { None, Text, Status, Program, Wrap, Join };

    struct ProgramError {
        int64_t Code = 0;
        std::string Context;
        std::string Message;
    };

    Error() = default;  // success

    static Error Text(std::string text);
    // A status code as an error; `reason` is the code's reason text, which is what the
    // error prints.
    static Error Status(uint32_t code, std::string reason);
    static Error Program(int64_t code, std::string context, std::string message);
    // The text of the result is `words` followed by the inner error's text (the words
    // normally end in ": "). Wrapping success gives success.
    static Error Wrap(std::string words, Error inner);
    // Member texts one per line; successes are dropped, and a join of nothing is success.
    static Error Join(std::vector<Error> errors);

    bool Ok() const { return node_ == nullptr; }
    explicit operator bool() const { return node_ != nullptr; }
    Kind GetKind() const;

    std::string Message() const;  // the full text; empty for success

    // The wrapped error of a wrapper, or nullptr.
    const Error* Unwrap() const;
    // The members of a join (empty for other kinds).
    const std::vector<Error>& Members() const;

    // True when this error or any error in its chain is `target`: the same sentinel
    // value (identity of the made error, as with copies of ShortBuffer()), or the same
    // status code.
    bool Is(const Error& target) const;
    // The first status code in the chain.
    std::optional<uint32_t> AsStatus() const;
    // The first program error in the chain.
    const ProgramError* AsProgram() const;

    // Identity of a made error: copies share it.
    bool SameAs(const Error& other) const { return node_ == other.node_; }

private:
    struct Node;
    std::shared_ptr<const Node> node_;
    explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
};

// The sentinel of every codec that runs out of bytes: "short buffer".
const Error& ShortBuffer();

}  // namespace velmora
