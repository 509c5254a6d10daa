#include "history/flow_buf/flow_buf.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

namespace velmora::flow_buf {

namespace {

// Request buffers handed back by Free. A buffer may be longer than the next request that
// takes it; only the bytes a request writes are ever sent, so stale bytes stay home.
struct Pool {
    // Guards buffers; taken only for a single take or give, never with another lock.
    std::mutex mu;
    std::vector<std::vector<uint8_t>> buffers;
};

// Enough for every connection of a process to have a few requests in flight; beyond
// that a handed-back buffer is simply released.
constexpr size_t kPoolMax = 64;
// A buffer grown far beyond any command's size is not worth keeping.
constexpr size_t kPoolBufferMax = 1 << 20;

Pool& poolBuffer() {
    static Pool p;
    return p;
}

std::vector<uint8_t> Take(size_t need) {
    Pool& p = poolBuffer();
    {
        std::lock_guard lock(p.mu);
        auto it = std::find_if(p.buffers.begin(), p.buffers.end(), [&](const auto& b) { return b.size() >= need; });
        if (it != p.buffers.end()) {
            std::vector<uint8_t> b = std::move(*it);
            *it = std::move(p.buffers.back());
            p.buffers.pop_back();
            return b;
        }
    }
    return std::vector<uint8_t>(need, 0);
}

void Give(std::vector<uint8_t> b) {
    if (b.empty() || b.size() > kPoolBufferMax) return;
    Pool& p = poolBuffer();
    std::lock_guard lock(p.mu);
    if (p.buffers.size() < kPoolMax) p.buffers.push_back(std::move(b));
}

void PutBE(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

uint64_t GetBE(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

constexpr size_t kHeader = 5;  // type byte and payload length

}  // namespace

FlowBufT NewFlow(uint8_t pacType, int64_t size) {
    if (size < 0) size = 1000;
    FlowBufT f;
    f.buf_ = Take(static_cast<size_t>(size) + kHeader);
    f.stepSize_ = size;
    f.offset_ = kHeader;
    f.pacType_ = pacType;
    f.empty_ = size == 0;
    return f;
}

FlowBufT NewReader(std::vector<uint8_t> body) {
    FlowBufT f;
    f.buf_ = std::move(body);
    return f;
}

void FlowBufT::extSize(size_t end) {
    if (buf_.size() >= end) return;
    size_t step = stepSize_ >= 0 && static_cast<size_t>(stepSize_) >= end ? static_cast<size_t>(stepSize_) : end * 100;
    buf_.resize(buf_.size() + step, 0);
}

uint8_t* FlowBufT::At(size_t n) {
    extSize(offset_ + n);
    uint8_t* p = buf_.data() + offset_;
    offset_ += n;
    return p;
}

void FlowBufT::AddInt(int64_t v) { PutBE(At(8), static_cast<uint64_t>(v), 8); }

void FlowBufT::AddInt16(int16_t v) { PutBE(At(2), static_cast<uint16_t>(v), 2); }

void FlowBufT::AddByte(uint8_t v) { *At(1) = v; }

void FlowBufT::AddString(std::string_view s) {
    PutBE(At(4), static_cast<uint32_t>(s.size()), 4);
    if (!s.empty()) std::memcpy(At(s.size()), s.data(), s.size());
}

void FlowBufT::AddBytes(std::span<const uint8_t> b) {
    if (!b.empty()) std::memcpy(At(b.size()), b.data(), b.size());
}

std::span<const uint8_t> FlowBufT::GetPack() {
    extSize(kHeader);
    buf_[0] = pacType_;
    if (empty_) return std::span<const uint8_t>(buf_.data(), 1);
    PutBE(buf_.data() + 1, static_cast<uint32_t>(offset_ - kHeader), 4);
    size_t from = pacType_ >= 0x80 ? 1 : 0;
    return std::span<const uint8_t>(buf_.data() + from, offset_ - from);
}

void FlowBufT::Free() {
    Give(std::move(buf_));
    buf_ = {};
    offset_ = 0;
}

std::optional<int64_t> FlowBufT::GetInt() {
    if (Left() < 8) return std::nullopt;
    // One load and one byte swap: every row of a range answer starts with this read.
    uint64_t be = 0;
    std::memcpy(&be, buf_.data() + offset_, 8);
    const auto v = static_cast<int64_t>(std::endian::native == std::endian::little ? __builtin_bswap64(be) : be);
    offset_ += 8;
    return v;
}

uint8_t FlowBufT::GetByte() {
    if (Left() < 1) return 0;
    return buf_[offset_++];
}

bool FlowBufT::GetBool() { return GetByte() != 0; }

std::optional<std::vector<uint8_t>> FlowBufT::GetBytes(size_t length) {
    auto v = GetView(length);
    if (!v) return std::nullopt;
    return std::vector<uint8_t>(v->begin(), v->end());
}

std::optional<std::span<const uint8_t>> FlowBufT::GetView(size_t length) {
    if (Left() < length) return std::nullopt;
    std::span<const uint8_t> out(buf_.data() + offset_, length);
    offset_ += length;
    return out;
}

std::optional<std::string> FlowBufT::GetString() {
    auto v = GetStringView();
    if (!v) return std::nullopt;
    return std::string(*v);
}

std::optional<std::string_view> FlowBufT::GetStringView() {
    if (Left() < 4) return std::nullopt;
    uint64_t n = GetBE(buf_.data() + offset_, 4);
    offset_ += 4;
    // The length is checked against the bytes that are really there before any text is
    // made, so a false length costs nothing.
    if (n >= (uint64_t{1} << 31) || n > Left()) return std::nullopt;
    const char* p = reinterpret_cast<const char*>(buf_.data() + offset_);
    offset_ += n;
    if (n == 1 && p[0] == '\0') return std::string_view();
    return std::string_view(p, n);
}

}  // namespace velmora::flow_buf
