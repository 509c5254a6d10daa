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
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace velmora::korvid_connector {

// The value bytes of a row, held in the row itself: the 8 bytes of class 0 and a text of
// up to 15 bytes take no block of their own (a longer text does), so that a page of rows
// is one block, and a row copies without the heap.
class RowValue {
public:
    RowValue() = default;
    RowValue(std::initializer_list<uint8_t> b) { assign(b.begin(), b.end()); }
    RowValue& operator=(std::initializer_list<uint8_t> b) {
        assign(b.begin(), b.end());
        return *this;
    }
    template <class It>
    void assign(It first, It last) {
        bytes_.clear();
        for (; first != last; ++first) bytes_.push_back(static_cast<char>(*first));
    }
    void assign(std::span<const uint8_t> b) { bytes_.assign(reinterpret_cast<const char*>(b.data()), b.size()); }

    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size(); }
    uint8_t operator[](size_t i) const { return data()[i]; }
    std::span<const uint8_t> Span() const { return {data(), size()}; }
    operator std::span<const uint8_t>() const { return Span(); }
    // The bytes as a text.
    std::string_view Text() const { return bytes_; }
    bool operator==(const RowValue&) const = default;

private:
    std::string bytes_;  // the short-string buffer keeps up to 15 bytes inline
};

// One row read back.
struct RowT {
    int64_t T = 0;               // Unix time in nanoseconds
    RowValue Value;              // the 8 bytes of class 0, a text's bytes, or empty
    std::array<uint8_t, 4> Q{};  // the quality: an OPC UA status code, big-endian
    // When the run of answers that carried a newest row was read (Unix nanoseconds): the
    // time of its sample, taken once per run. 0 for every other row.
    int64_t Sampled = 0;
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
