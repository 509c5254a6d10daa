#pragma once
// The packet buffer of the time-series protocol: one request under construction, or one
// answer body being read field by field.
//
// A request is the type byte, a 4-byte big-endian payload length and the payload; a
// request started with payload size 0 travels as the type byte alone, and a request whose
// type byte is 0x80 or more travels without it, starting with the length. Integers are
// big-endian two's complement; a text is a 4-byte big-endian length and its bytes.
//
// Readers never fail loudly: each read says whether the field was there, and the command
// that reads decides what a missing field means. A read that fails leaves the cursor
// where it was, except for a text whose length is present but whose bytes are not: the
// cursor then stands behind the length field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::flow_buf {

class FlowBufT {
public:
    FlowBufT() = default;
    FlowBufT(FlowBufT&&) noexcept = default;
    FlowBufT& operator=(FlowBufT&&) noexcept = default;
    FlowBufT(const FlowBufT&) = delete;
    FlowBufT& operator=(const FlowBufT&) = delete;

    // ---- writing a request (each append goes to the write position and advances it)
    void AddInt(int64_t v);
    void AddInt16(int16_t v);
    void AddByte(uint8_t v);
    // The length, then the bytes; the empty text is the length 0 alone.
    void AddString(std::string_view s);
    // The bytes as they are, without a length.
    void AddBytes(std::span<const uint8_t> b);
    // The finished packet. It shares the request's buffer and stays valid until Free (or
    // the next append).
    std::span<const uint8_t> GetPack();
    // Hands the buffer back to the process-wide request pool; the request is empty after.
    void Free();

    // ---- reading a body (each read starts at the cursor)
    // 8 bytes big-endian; nullopt (cursor unchanged) with fewer left.
    std::optional<int64_t> GetInt();
    std::optional<int64_t> GetInt64() { return GetInt(); }
    // The next byte; 0 at the end, cursor unchanged.
    uint8_t GetByte();
    // True for a non-zero byte; false at the end, cursor unchanged.
    bool GetBool();
    // A copy of the next `length` bytes; nullopt (cursor unchanged) with fewer left.
    std::optional<std::vector<uint8_t>> GetBytes(size_t length);
    // A text: nullopt with fewer than 4 bytes left (cursor unchanged), or when the length
    // is 2^31 or more or its bytes are not all there (cursor behind the length). A text
    // of length 1 holding the byte 0x00 is the empty text.
    std::optional<std::string> GetString();
    // GetBytes and GetString without the copy: views into the body, valid while this
    // reader holds it, for a decoder that puts the bytes where they go.
    std::optional<std::span<const uint8_t>> GetView(size_t length);
    std::optional<std::string_view> GetStringView();

    // The write position of a request (from 5) or the read position of a reader (from 0).
    size_t Offset() const { return offset_; }
    // The length of the buffer held, which for a pooled request buffer may exceed what
    // the request needs.
    size_t Len() const { return buf_.size(); }
    int64_t StepSize() const { return stepSize_; }
    uint8_t PacType() const { return pacType_; }
    // True for a request started with payload size 0.
    bool Empty() const { return empty_; }

private:
    friend FlowBufT NewFlow(uint8_t pacType, int64_t size);
    friend FlowBufT NewReader(std::vector<uint8_t> body);

    // Makes room for an append that ends at `end`.
    void extSize(size_t end);
    uint8_t* At(size_t n);  // room for n bytes at the write position, which advances
    size_t Left() const { return offset_ < buf_.size() ? buf_.size() - offset_ : 0; }

    std::vector<uint8_t> buf_;
    int64_t stepSize_ = 0;
    size_t offset_ = 0;
    uint8_t pacType_ = 0;
    bool empty_ = false;
};

// Starts a request with type byte `pacType` for a payload of `size` bytes (a negative
// size counts as 1000). Callers pass the exact payload size of the fields they add, so
// the buffer never has to grow.
FlowBufT NewFlow(uint8_t pacType, int64_t size);

// A reader over an answer body, cursor at 0.
FlowBufT NewReader(std::vector<uint8_t> body);

}  // namespace velmora::flow_buf
