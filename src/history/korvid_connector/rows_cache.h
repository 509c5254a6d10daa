#pragma once
// A base's rows waiting to be written, encoded the moment they are appended, so that
// sending them is one packet with these bytes appended as they are.
//
// A row of class 0 is series id (8), 0x00, time (8), the 8 value bytes, quality (4): 29
// bytes. A row of class 1 is series id (8), 0x01, time (8), the text's 4-byte length and
// bytes, quality (4). Integers are big-endian; the quality carries an OPC UA status code.
//
// The cache has no lock of its own: its owner guards it, and resetting it (count 0, no
// bytes) is the owner's act, typically once a send succeeded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "types/ua/variant.h"

namespace velmora::korvid_connector {

struct RowsCacheT {
    // Rows appended since the owner last reset the cache, of every class.
    int64_t count = 0;
    // The encoded rows one after another.
    std::vector<uint8_t> cache;

    // Encodes one row and appends it. Class 0 takes the value through the big-endian
    // value converter ("unknown convert" for a value it cannot write); class 1 takes only
    // a text; any other class appends nothing. On success the row is counted, whatever
    // its class; on failure cache and count stay as they were.
    [[nodiscard]] Error DataAddRow(int64_t seriesId, uint8_t cls, int64_t t, uint32_t q, const ua::PlainValue& v);

    // The number of bytes in the cache.
    size_t Len() const { return cache.size(); }
};

}  // namespace velmora::korvid_connector
