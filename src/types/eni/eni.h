#pragma once
// Operations on node identifier texts: split into parts, join canonical parts, compare
// and test for null. Nothing here rejects a text: what does not follow the grammar
// becomes (part of) a string identifier.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::eni {

// The OPC UA binary encoding byte of a node identifier.
using Identifier = uint8_t;

// Bits 0-5: the identifier form.
inline constexpr Identifier Type = 0x3F;
inline constexpr Identifier TwoByte = 0;
inline constexpr Identifier FourByte = 1;
inline constexpr Identifier Numeric = 2;
inline constexpr Identifier String = 3;
inline constexpr Identifier Guid = 4;
inline constexpr Identifier ByteString = 5;
// A server index follows the identifier (after any namespace URI).
inline constexpr Identifier ServerIndex = 0x40;
// A namespace URI follows the identifier.
inline constexpr Identifier NamespaceUri = 0x80;

// The five parts of a text, as views into it.
struct RawParts {
    std::string_view ServerIndex;     // "0" when absent
    std::string_view NamespaceUri;    // empty when absent
    std::string_view NamespaceIndex;  // "0" when absent
    std::string_view Kind;            // "i=", "s=", "g=" or "b="
    std::string_view Value;
};

// Takes the parts in the fixed order svr=, nsu=, ns=, kind, each only at the front of
// what is left and only with its closing ';'. The parts view `text`, so it must outlive
// them; a temporary string is refused at compile time.
RawParts SplitRaw(std::string_view text);
inline RawParts SplitRaw(const char* text) { return SplitRaw(std::string_view(text)); }
RawParts SplitRaw(std::string&&) = delete;

struct Parts {
    Identifier Byte = 0;            // form and flag bits
    uint32_t ServerIndex = 0;
    std::string_view NamespaceUri;
    uint16_t NamespaceIndex = 0;
    uint32_t Numeric = 0;           // the identifier of the numeric forms
    std::string_view Value;         // the value text of the other forms
    Error Err;                      // the number parser's error, unwrapped
};

// Parses the numbers and picks the encoding byte: the smallest numeric form that holds
// the numbers, or the form of the kind. On a server index error only Err is set; on a
// namespace index error Byte and ServerIndex are set as far as known.
Parts Split(std::string_view serverIndex, std::string_view namespaceUri, std::string_view namespaceIndex,
            std::string_view kind, std::string_view value);
Parts Split(const RawParts& raw);

// Joins the parts, dropping a server index or namespace index that IsOmittedValue and an
// empty URI; the kind and value are always written. Numbers are not rewritten.
std::string NewOmitted(std::string_view serverIndex, std::string_view namespaceUri, std::string_view namespaceIndex,
                       std::string_view kind, std::string_view value);

// True for "" and "0".
bool IsOmittedValue(std::string_view text);

// Prefixes "svr=<serverIndex>;" (unless omitted) and "nsu=<uri>;" (unless empty) to the
// identifier text, which is not looked into.
std::string Expand(std::string_view nodeId, std::string_view serverIndex, std::string_view namespaceUri);

// Part by part as texts: i=5, ns=0;i=5 and svr=0;i=5 are equal, so are abc and s=abc;
// i=05 and i=5 are not.
bool Equal(std::string_view a, std::string_view b);

// True for the null identifier of each kind (i=0, s=, b=, the all-zero GUID) without
// server index, URI or namespace; i=00 is not null.
bool IsNull(std::string_view text);

}  // namespace velmora::eni
