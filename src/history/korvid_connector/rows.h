#pragma once
// Rows as a time-series server sends them back, and the strict decoders of the answers
// that carry them.
//
// A row on the wire is its time (64-bit), its value and its 4 quality bytes. The value is
// read by the class the caller names, which never travels: 8 bytes for class 0, a text
// for class 1, nothing for any other class; the row at a time differs in reading a text
// for every class but 0, because that is how the server answers it.
//
// Unlike the lenient descriptions of bases and series, a row answer is all or nothing:
// any missing part fails the whole answer and no row is returned. The newest row and the
// row at a time say "invalid rec format" for any missing part. A range says "invalid
// data" for a missing start point, end point, continuation byte, count, row time or row
// quality and for a negative count, but "invalid rec format" for a missing value, so the
// two kinds of damage can still be told apart. A range count larger than the body can
// hold fails when the rows run out; memory follows the bytes that came, never the count.
// Nothing may follow: bytes past the row, the rows or the count mean the answer is not
// the one its request asked for ("answer unlike its request"). The connection checks the
// rest against the request itself (ranges inside their times, delete counts).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"

namespace velmora::korvid_connector {

// One row read back.
struct RowT {
    int64_t T = 0;               // Unix time in nanoseconds
    std::vector<uint8_t> Value;  // the 8 bytes of class 0, a text's bytes, or empty
    std::array<uint8_t, 4> Q{};  // the quality: an OPC UA status code, big-endian
};

// The answer of a ranged read. The continuation texts are kept as read and not followed;
// the flag tells a history read that its page stopped short of the rows the server holds.
struct RangeAnswerT {
    std::vector<RowT> Recs;
    std::string StartCP;
    std::string EndCP;
    bool HasContinuation = false;  // the server holds more rows beyond this answer
};

// The answer bodies of DataGetLastValue, DataGetValueAtTime, DateGetRangeDirection and
// DataDeleteRows, decoded with the value class `cls`.
[[nodiscard]] std::expected<RowT, Error> DecodeLastValue(std::vector<uint8_t> body, uint8_t cls);
[[nodiscard]] std::expected<RowT, Error> DecodeValueAtTime(std::vector<uint8_t> body, uint8_t cls);
[[nodiscard]] std::expected<RangeAnswerT, Error> DecodeRange(std::vector<uint8_t> body, uint8_t cls);
[[nodiscard]] std::expected<int64_t, Error> DecodeDeleteCount(std::vector<uint8_t> body);

}  // namespace velmora::korvid_connector
