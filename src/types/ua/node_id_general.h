#pragma once
// The general paths of the node id codec, which read every text and every encoding byte.
// MarshalNodeIdText, SizeNodeIdText and UnmarshalNodeIdText take a faster way for the
// common shapes and must give the same bytes, sizes, texts and errors as these; the tests
// hold them to that.
#include <string>
#include <string_view>

#include "types/opc/codec.h"

namespace velmora::ua::detail {

[[nodiscard]] opc::Result MarshalNodeIdTextGeneral(std::string_view text, opc::WriteBuf buf, size_t off);
size_t SizeNodeIdTextGeneral(std::string_view text);
[[nodiscard]] opc::Result UnmarshalNodeIdTextGeneral(opc::ReadBuf buf, size_t off, std::string& text);

}  // namespace velmora::ua::detail
