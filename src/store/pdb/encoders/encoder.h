#pragma once
// The encoders of stored documents: the decoded form (a map, or a record of the
// application) to the bytes of a file and back.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "store/pdb/value.h"

namespace velmora::pdb::encoders {

// One field of a record as the encoder sees it: its JSON name and its value.
struct Field {
    std::string Name;
    Value Val;
};

// A record of the application, reduced by its field table to its fields in field order;
// an encoder keeps that order (a map's members are ordered by key instead).
using Record = std::vector<Field>;

class EncoderT {
public:
    virtual ~EncoderT() = default;

    // The compact encoding.
    virtual std::expected<std::string, Error> Marshal(const Doc& v) const = 0;
    virtual std::expected<std::string, Error> Marshal(const Record& v) const = 0;
    // The same, each member on a line of its own that begins with `prefix` and `indent`
    // once per level of nesting.
    virtual std::expected<std::string, Error> MarshalIndent(const Doc& v, std::string_view prefix,
                                                            std::string_view indent) const = 0;
    virtual std::expected<std::string, Error> MarshalIndent(const Record& v, std::string_view prefix,
                                                            std::string_view indent) const = 0;
    // Decodes `bytes` into `dest`, which on success holds exactly the decoded document; on
    // failure `dest` is left as it was.
    virtual Error Unmarshal(std::string_view bytes, Doc& dest) const = 0;
};

}  // namespace velmora::pdb::encoders
