/*
 * Gives the JSON and XML operations of UA their default bodies, which ignore buffer and offset and
 * always fail; a type offers either encoding only by overriding them.
 */
#include "types/opc/ua.h"

namespace velmora::opc {

namespace {
[[nodiscard]] Result Unsupported(const char* what) { return std::unexpected(Error::Text(std::string(what) + " encoding is not supported")); }
}  // namespace

Result UA::MarshalDefaultJSON(WriteBuf, size_t) const { return Unsupported("json"); }
Result UA::UnmarshalDefaultJSON(ReadBuf, size_t) { return Unsupported("json"); }
Result UA::MarshalDefaultXML(WriteBuf, size_t) const { return Unsupported("xml"); }
Result UA::UnmarshalDefaultXML(ReadBuf, size_t) { return Unsupported("xml"); }

}  // namespace velmora::opc
