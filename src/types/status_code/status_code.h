#pragma once
// The OPC UA status code: the result of every operation, and an error value of its own.
//
// Any 32-bit value is a status code and travels unchanged; only the values of the fixed
// table have a name and a description. Lookups compare all 32 bits, so a known code with
// any info bit set has no name.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "types/opc/codec.h"
#include "types/opc/ua.h"

namespace velmora::status_code {

struct StatusCode {
    uint32_t Code = 0;

    constexpr StatusCode() = default;
    constexpr StatusCode(uint32_t c) : Code(c) {}  // implicit on purpose: codes are written as numbers

    bool operator==(const StatusCode&) const = default;

    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);
    static constexpr size_t SizeDefaultBinary() { return 4; }

    // "(Name) description", or "Invalid status code" for a value outside the table.
    std::string Reason() const;
    // The name between terminal colour escapes (green for Good, red for every other
    // code), or "InvalidStatusCode" without escapes for a value outside the table.
    std::string String() const;
    // The plain name; empty for a value outside the table.
    std::string_view Name() const;
    // The code as an error; it prints its reason text.
    velmora::Error ToError() const;
    // Explicit: a Good code would otherwise turn silently into a failing Error.
    explicit operator velmora::Error() const { return ToError(); }
};

// "[" + the String of each code with no separator + "]"; "[]" for an empty or absent list.
std::string StatusCodesToString(const opc::List<StatusCode>& codes);

// The first status code in an error chain, if any.
std::optional<StatusCode> FromError(const velmora::Error& e);

// One row of the fixed table.
struct Entry {
    uint32_t Code;
    std::string_view Name;
    std::string_view Description;
};
// The whole table, in ascending order of code.
std::span<const Entry> Table();
// The row of exactly this value, or nullptr.
const Entry* Lookup(uint32_t code);

}  // namespace velmora::status_code

namespace velmora::ua {
using status_code::StatusCode;
}

#include "types/status_code/status_codes.h"
