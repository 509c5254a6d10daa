#pragma once
// Binary codecs of the scalar built-in types, and the trait through which every codec
// is reached by type: Codec<T>::Encode / Decode / Size.
//
// Representation of the types that can be null:
//   String      std::optional<std::string>            (nullopt = null, "" = empty)
//   ByteString  std::optional<std::vector<uint8_t>>
//   XmlElement  opc::XmlElement (holds std::optional<std::string>)
//   list of T   std::optional<std::vector<T>>         (nullopt = absent, {} = empty)
// A list of Byte would collide with ByteString; no structure carries one.
#include <algorithm>
#include <bit>
#include <concepts>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "types/opc/ua.h"

namespace velmora::opc {

using String = std::optional<std::string>;
using Bytes = std::vector<uint8_t>;
using ByteString = std::optional<Bytes>;
template <class T>
using List = std::optional<std::vector<T>>;

struct XmlElement {
    std::optional<std::string> Value;
    bool operator==(const XmlElement&) const = default;
};

inline std::unexpected<Error> Fail(const char* words, const Error& inner) {
    return std::unexpected(Error::Wrap(words, inner));
}
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }

// Raw little-endian stores and loads for code that has checked the room itself. The host
// is little-endian (asserted with the fixed-width codecs), so the bytes are copied as
// they stand. Each returns the position after the number.
template <class T>
inline uint8_t* StoreLE(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}
template <class T>
inline const uint8_t* LoadLE(const uint8_t* p, T& v) {
    std::memcpy(&v, p, sizeof v);
    return p + sizeof v;
}

template <class T, class = void>
struct Codec;

template <class T>
[[nodiscard]] Result Encode(WriteBuf buf, size_t off, const T& v) { return Codec<T>::Encode(buf, off, v); }
template <class T>
[[nodiscard]] Result Decode(ReadBuf buf, size_t off, T& v) { return Codec<T>::Decode(buf, off, v); }
template <class T>
size_t Size(const T& v) { return Codec<T>::Size(v); }

// The fast forms, for the walkers over fields and list elements (values held by value,
// so their dynamic type is their static type). They return the offset after the value,
// or NoOffset for an error or anything else they leave to the general form; the caller
// then runs the general form at the same offset, which gives the error. A fast form
// writes no byte and changes no receiver that the general form would not. A codec
// offers them as static EncodeFast / DecodeFast / SizeFast; any other is reached through
// its general form.
inline constexpr size_t NoOffset = static_cast<size_t>(-1);

template <class T>
[[nodiscard]] size_t EncodeFast(WriteBuf buf, size_t off, const T& v) {
    if constexpr (requires { Codec<T>::EncodeFast(buf, off, v); }) {
        return Codec<T>::EncodeFast(buf, off, v);
    } else {
        auto r = Codec<T>::Encode(buf, off, v);
        return r ? *r : NoOffset;
    }
}
template <class T>
[[nodiscard]] size_t DecodeFast(ReadBuf buf, size_t off, T& v) {
    if constexpr (requires { Codec<T>::DecodeFast(buf, off, v); }) {
        return Codec<T>::DecodeFast(buf, off, v);
    } else {
        auto r = Codec<T>::Decode(buf, off, v);
        return r ? *r : NoOffset;
    }
}
template <class T>
size_t SizeFast(const T& v) {
    if constexpr (requires { Codec<T>::SizeFast(v); }) {
        return Codec<T>::SizeFast(v);
    } else {
        return Codec<T>::Size(v);
    }
}

namespace detail {
template <class T>
[[gnu::noinline, gnu::cold]] bool EncodeGeneral(WriteBuf buf, size_t& off, const T& v, Error& err) {
    auto r = Codec<T>::Encode(buf, off, v);
    if (!r) {
        err = std::move(r.error());
        return false;
    }
    off = *r;
    return true;
}
template <class T>
[[gnu::noinline, gnu::cold]] bool DecodeGeneral(ReadBuf buf, size_t& off, T& v, Error& err) {
    auto r = Codec<T>::Decode(buf, off, v);
    if (!r) {
        err = std::move(r.error());
        return false;
    }
    off = *r;
    return true;
}
}  // namespace detail

// One step of a walker: the fast form, and the general one where it declines. The
// offset moves on; on an error `err` takes it and the result is false.
template <class T>
bool EncodeStep(WriteBuf buf, size_t& off, const T& v, Error& err) {
    const size_t next = EncodeFast(buf, off, v);
    if (next == NoOffset) [[unlikely]]
        return detail::EncodeGeneral(buf, off, v, err);
    off = next;
    return true;
}
template <class T>
bool DecodeStep(ReadBuf buf, size_t& off, T& v, Error& err) {
    const size_t next = DecodeFast(buf, off, v);
    if (next == NoOffset) [[unlikely]]
        return detail::DecodeGeneral(buf, off, v, err);
    off = next;
    return true;
}

// Fixed-width little-endian numbers.
namespace detail {
template <class T>
struct FixedWords;
#define VELMORA_FIXED_WORDS(T, name)                                         \
    template <>                                                              \
    struct FixedWords<T> {                                                   \
        static constexpr const char* Marshal = name " marshal default binary: ";     \
        static constexpr const char* Unmarshal = name " unmarshal default binary: "; \
    };
VELMORA_FIXED_WORDS(bool, "boolean")
VELMORA_FIXED_WORDS(int8_t, "sbyte")
VELMORA_FIXED_WORDS(uint8_t, "byte")
VELMORA_FIXED_WORDS(int16_t, "int16")
VELMORA_FIXED_WORDS(uint16_t, "uint16")
VELMORA_FIXED_WORDS(int32_t, "int32")
VELMORA_FIXED_WORDS(uint32_t, "uint32")
VELMORA_FIXED_WORDS(int64_t, "int64")
VELMORA_FIXED_WORDS(uint64_t, "uint64")
VELMORA_FIXED_WORDS(float, "float")
VELMORA_FIXED_WORDS(double, "double")
#undef VELMORA_FIXED_WORDS

static_assert(std::endian::native == std::endian::little, "the codecs copy little-endian bytes as they stand");
}  // namespace detail

template <class T>
concept FixedScalar = requires { detail::FixedWords<T>::Marshal; };

template <FixedScalar T>
struct Codec<T> {
    static constexpr size_t Width = std::is_same_v<T, bool> ? 1 : sizeof(T);
    [[nodiscard]] static Result Encode(WriteBuf buf, size_t off, const T& v) {
        const size_t next = EncodeFast(buf, off, v);
        if (next != NoOffset) return next;
        return Fail(detail::FixedWords<T>::Marshal, ShortBuffer());
    }
    [[nodiscard]] static Result Decode(ReadBuf buf, size_t off, T& v) {
        const size_t next = DecodeFast(buf, off, v);
        if (next != NoOffset) return next;
        return Fail(detail::FixedWords<T>::Unmarshal, ShortBuffer());
    }
    static constexpr size_t Size(const T&) { return Width; }
    static size_t EncodeFast(WriteBuf buf, size_t off, const T& v) {
        if (off > buf.size() || buf.size() - off < Width) return NoOffset;
        if constexpr (std::is_same_v<T, bool>) {
            buf[off] = v ? 1 : 0;
        } else {
            std::memcpy(buf.data() + off, &v, Width);
        }
        return off + Width;
    }
    static size_t DecodeFast(ReadBuf buf, size_t off, T& v) {
        if (off > buf.size() || buf.size() - off < Width) return NoOffset;
        if constexpr (std::is_same_v<T, bool>) {
            v = buf[off] != 0;  // any nonzero byte is true
        } else {
            std::memcpy(&v, buf.data() + off, Width);
        }
        return off + Width;
    }
};

// Enumerations are enum classes over their wire integer. Each declares its codec words
// by specialising EnumTraits: `static constexpr const char* Words = "node class: ";`
// (nullptr lets the integer codec's errors pass through unwrapped).
template <class E>
struct EnumTraits;

template <class E>
concept CodedEnum = std::is_enum_v<E> && requires { EnumTraits<E>::Words; };

template <CodedEnum E>
struct Codec<E> {
    using U = std::underlying_type_t<E>;
    [[nodiscard]] static Result Encode(WriteBuf buf, size_t off, const E& v) {
        auto r = Codec<U>::Encode(buf, off, static_cast<U>(v));
        if (!r && EnumTraits<E>::Words) return Fail(EnumTraits<E>::Words, r.error());
        return r;
    }
    [[nodiscard]] static Result Decode(ReadBuf buf, size_t off, E& v) {
        U u{};
        auto r = Codec<U>::Decode(buf, off, u);
        if (!r) {
            if (EnumTraits<E>::Words) return Fail(EnumTraits<E>::Words, r.error());
            return r;
        }
        v = static_cast<E>(u);
        return r;
    }
    static constexpr size_t Size(const E&) { return sizeof(U); }
    static size_t EncodeFast(WriteBuf buf, size_t off, const E& v) { return Codec<U>::EncodeFast(buf, off, static_cast<U>(v)); }
    static size_t DecodeFast(ReadBuf buf, size_t off, E& v) {
        U u{};
        off = Codec<U>::DecodeFast(buf, off, u);
        if (off != NoOffset) v = static_cast<E>(u);
        return off;
    }
};

// Longest byte sequence the Int32 length can describe.
inline constexpr size_t MaxByteStringLength = 0x7FFFFFFF;

// Bounds on what one decoded length may ask for, beyond the check against the bytes
// left: an element can take far more memory than its wire form (a null variant is one
// byte on the wire), so a message of a few megabytes could otherwise become gigabytes.
// The defaults bound every decode that no scope names limits for (values read back from
// a store, tools); they lie beyond what any real peer sends.
struct DecodeLimits {
    size_t MaxArrayLength = 1'000'000;              // elements of one list or variant array
    size_t MaxStringLength = 16 * 1024 * 1024;      // bytes of one String or XmlElement
    size_t MaxByteStringLength = 16 * 1024 * 1024;  // bytes of one ByteString
};

// The limits the decoders on this thread apply: the innermost open DecodeLimitsScope's,
// else the defaults.
const DecodeLimits& CurrentDecodeLimits();

// Makes `limits` those of every decoder this thread runs until the scope closes. The
// request loop opens one around each request it reads and serves, with the limits of
// the endpoint the request came in on: those the server publishes as its capabilities.
// `limits` must outlive the scope.
class DecodeLimitsScope {
public:
    explicit DecodeLimitsScope(const DecodeLimits& limits);
    ~DecodeLimitsScope();
    DecodeLimitsScope(const DecodeLimitsScope&) = delete;
    DecodeLimitsScope& operator=(const DecodeLimitsScope&) = delete;

private:
    const DecodeLimits* prev_;
};

// The error of a length beyond the limits: the status code BadEncodingLimitsExceeded.
const Error& EncodingLimitsExceeded();

// The byte-string form shared by String, ByteString and XmlElement: Int32 length (-1 for
// null), then the bytes.
[[nodiscard]] Result EncodeByteSequence(WriteBuf buf, size_t off, const uint8_t* data, size_t len, bool null);
// The offset after the String at `off`, or NoOffset when its length fails any check of
// the decoders: what a fast decoder looks at before it touches its receiver.
size_t SkipByteSequenceFast(ReadBuf buf, size_t off);
// The fast form of EncodeByteSequence: declines whatever the general form would cut or
// fail on.
inline size_t EncodeByteSequenceFast(WriteBuf buf, size_t off, const void* data, size_t len, bool null) {
    if (off > buf.size() || buf.size() - off < 4 || (!null && (len > MaxByteStringLength || buf.size() - off - 4 < len)))
        return NoOffset;
    const int32_t n = null ? -1 : static_cast<int32_t>(len);
    std::memcpy(buf.data() + off, &n, 4);
    if (len && !null) std::memcpy(buf.data() + off + 4, data, len);
    return off + 4 + (null ? 0 : len);
}
inline size_t SizeByteSequence(size_t len) { return 4 + std::min(len, MaxByteStringLength); }
// The fast decoders' shared start: the length of the byte sequence at `off`, read inline.
// A null one (any negative length) is decoded into `v` here, as most strings of a request
// are null (index ranges, encodings' names); a value goes to `body` with the offset after
// its length. Forced inline: without it the mixed scalar decode of bench/codec_bench runs
// 8% slower.
template <class Opt, class Body>
[[gnu::always_inline]] inline size_t DecodeByteSequenceFast(ReadBuf buf, size_t off, Opt& v, Body body) {
    int32_t n = 0;
    if (off > buf.size() || buf.size() - off < 4) return NoOffset;
    std::memcpy(&n, buf.data() + off, 4);
    if (n < 0) {
        v.reset();
        return off + 4;
    }
    return body(buf, off + 4, static_cast<size_t>(n), v);
}

template <>
struct Codec<ByteString> {
    [[nodiscard]] static Result Encode(WriteBuf buf, size_t off, const ByteString& v);
    [[nodiscard]] static Result Decode(ReadBuf buf, size_t off, ByteString& v);
    static size_t Size(const ByteString& v) { return SizeByteSequence(v ? v->size() : 0); }
    static size_t EncodeFast(WriteBuf buf, size_t off, const ByteString& v) {
        return EncodeByteSequenceFast(buf, off, v ? v->data() : nullptr, v ? v->size() : 0, !v);
    }
    static size_t DecodeFast(ReadBuf buf, size_t off, ByteString& v) { return DecodeByteSequenceFast(buf, off, v, &DecodeValueFast); }
    // The value of `len` bytes at `off`, after its length: checked against the bytes left
    // and the limits, then copied into `v`.
    static size_t DecodeValueFast(ReadBuf buf, size_t off, size_t len, ByteString& v);
};

template <>
struct Codec<String> {
    [[nodiscard]] static Result Encode(WriteBuf buf, size_t off, const String& v);
    [[nodiscard]] static Result Decode(ReadBuf buf, size_t off, String& v);
    static size_t Size(const String& v) { return SizeByteSequence(v ? v->size() : 0); }
    static size_t EncodeFast(WriteBuf buf, size_t off, const String& v) {
        return EncodeByteSequenceFast(buf, off, v ? v->data() : nullptr, v ? v->size() : 0, !v);
    }
    static size_t DecodeFast(ReadBuf buf, size_t off, String& v) { return DecodeByteSequenceFast(buf, off, v, &DecodeValueFast); }
    // The value of `len` bytes at `off`, after its length: checked against the bytes left
    // and the limits, then copied into `v`.
    static size_t DecodeValueFast(ReadBuf buf, size_t off, size_t len, String& v);
};

template <>
struct Codec<XmlElement> {
    [[nodiscard]] static Result Encode(WriteBuf buf, size_t off, const XmlElement& v);
    [[nodiscard]] static Result Decode(ReadBuf buf, size_t off, XmlElement& v);
    static size_t Size(const XmlElement& v) { return SizeByteSequence(v.Value ? v.Value->size() : 0); }
    static size_t EncodeFast(WriteBuf buf, size_t off, const XmlElement& v) {
        return EncodeByteSequenceFast(buf, off, v.Value ? v.Value->data() : nullptr, v.Value ? v.Value->size() : 0, !v.Value);
    }
    static size_t DecodeFast(ReadBuf buf, size_t off, XmlElement& v) {
        return DecodeByteSequenceFast(buf, off, v.Value, &Codec<String>::DecodeValueFast);
    }
};

// A byte sequence that is no ByteString value: an extension object's body, whose own
// fields are bounded in their turn when it is decoded. Only the bytes left bound it, as
// its copy takes no more memory than its wire form.
[[nodiscard]] Result DecodeOpaqueBody(ReadBuf buf, size_t off, ByteString& v);
size_t DecodeOpaqueBodyFast(ReadBuf buf, size_t off, ByteString& v);

// Every type that carries the binary operations as members (the composite built-ins and
// the structures) is reached through them.
template <class T>
concept MemberBinary = requires(const T& c, T& m, WriteBuf w, ReadBuf r, size_t o) {
    { c.MarshalDefaultBinary(w, o) } -> std::same_as<Result>;
    { c.SizeDefaultBinary() } -> std::convertible_to<size_t>;
    { m.UnmarshalDefaultBinary(r, o) } -> std::same_as<Result>;
};

template <MemberBinary T>
struct Codec<T> {
    [[nodiscard]] static Result Encode(WriteBuf buf, size_t off, const T& v) { return v.MarshalDefaultBinary(buf, off); }
    [[nodiscard]] static Result Decode(ReadBuf buf, size_t off, T& v) { return v.UnmarshalDefaultBinary(buf, off); }
    static size_t Size(const T& v) { return v.SizeDefaultBinary(); }
    // Types with fast forms of their own offer them as members.
    static size_t EncodeFast(WriteBuf buf, size_t off, const T& v)
        requires requires { { v.MarshalDefaultBinaryFast(buf, off) } -> std::same_as<size_t>; }
    {
        return v.MarshalDefaultBinaryFast(buf, off);
    }
    static size_t DecodeFast(ReadBuf buf, size_t off, T& v)
        requires requires { { v.UnmarshalDefaultBinaryFast(buf, off) } -> std::same_as<size_t>; }
    {
        return v.UnmarshalDefaultBinaryFast(buf, off);
    }
    static size_t SizeFast(const T& v)
        requires requires { { v.SizeDefaultBinaryFast() } -> std::same_as<size_t>; }
    {
        return v.SizeDefaultBinaryFast();
    }
};

// Element types copied to and from the wire as one block (a Boolean's byte is read as
// any nonzero value, so it goes one by one).
template <class T>
inline constexpr bool kBlockCopy = FixedScalar<T> && !std::is_same_v<T, bool>;

// Lists: Int32 count (-1 absent), then the elements. A count beyond the bytes left fails
// with the bare short-buffer error before anything is made; the enclosing structure adds
// its words.
template <class T>
    requires(!std::is_same_v<T, uint8_t>)
struct Codec<std::optional<std::vector<T>>> {
    using L = std::optional<std::vector<T>>;

    [[nodiscard]] static Result Encode(WriteBuf buf, size_t off, const L& v) {
        size_t n = v ? std::min(v->size(), MaxByteStringLength) : 0;
        auto r = Codec<int32_t>::Encode(buf, off, v ? static_cast<int32_t>(n) : -1);
        if (!r) return r;
        off = *r;
        Error err;
        for (size_t i = 0; i < n; ++i)
            if (!EncodeStep(buf, off, (*v)[i], err)) return std::unexpected(std::move(err));
        return off;
    }
    static size_t EncodeFast(WriteBuf buf, size_t off, const L& v) {
        if (v && v->size() > MaxByteStringLength) return NoOffset;
        off = Codec<int32_t>::EncodeFast(buf, off, v ? static_cast<int32_t>(v->size()) : -1);
        if (!v || off == NoOffset) return off;
        if constexpr (kBlockCopy<T>) {
            const size_t bytes = v->size() * sizeof(T);
            if (buf.size() - off < bytes) return NoOffset;
            if (bytes) std::memcpy(buf.data() + off, v->data(), bytes);
            return off + bytes;
        } else {
            for (const T& e : *v)
                if ((off = opc::EncodeFast(buf, off, e)) == NoOffset) break;
            return off;
        }
    }

    [[nodiscard]] static Result Decode(ReadBuf buf, size_t off, L& v) {
        int32_t count = 0;
        auto r = Codec<int32_t>::Decode(buf, off, count);
        if (!r) return r;
        off = *r;
        if (count < 0) {
            v.reset();
            return off;
        }
        if (static_cast<size_t>(count) > buf.size() - off) return Fail(ShortBuffer());
        if (static_cast<size_t>(count) > CurrentDecodeLimits().MaxArrayLength) return Fail(EncodingLimitsExceeded());
        std::vector<T>& list = Start(v, static_cast<size_t>(count));
        Error err;
        for (int32_t i = 0; i < count; ++i)
            if (!DecodeStep(buf, off, NewElement(list), err)) return std::unexpected(std::move(err));
        return off;
    }
    static size_t DecodeFast(ReadBuf buf, size_t off, L& v) {
        int32_t count = 0;
        off = Codec<int32_t>::DecodeFast(buf, off, count);
        if (off == NoOffset) return off;
        if (count < 0) {
            v.reset();
            return off;
        }
        const size_t n = static_cast<size_t>(count);
        if (n > buf.size() - off || n > CurrentDecodeLimits().MaxArrayLength) return NoOffset;
        if constexpr (kBlockCopy<T>) {
            if (n * sizeof(T) > buf.size() - off) return NoOffset;
            v.emplace(n);
            if (n) std::memcpy(v->data(), buf.data() + off, n * sizeof(T));
            return off + n * sizeof(T);
        } else {
            std::vector<T>& list = Start(v, n);
            for (size_t i = 0; i < n; ++i)
                if ((off = opc::DecodeFast(buf, off, NewElement(list))) == NoOffset) break;
            return off;
        }
    }

    static size_t Size(const L& v) {
        size_t s = 4;
        if (v) {
            size_t n = std::min(v->size(), MaxByteStringLength);
            if constexpr (FixedScalar<T>) {
                s += n * Codec<T>::Width;
            } else {
                for (size_t i = 0; i < n; ++i) s += SizeFast((*v)[i]);
            }
        }
        return s;
    }

private:
    // A count is only known to fit the bytes left, and an element in memory can be far
    // larger than its smallest wire form: lists up to a megabyte are made at once with
    // their exact count, longer ones grow as their elements arrive, so a hostile count
    // cannot make the decoder allocate a multiple of the message.
    //
    // A list already there (a record decoded into again) keeps its memory, up to the same
    // megabyte: its elements go, and the new ones are made afresh.
    static std::vector<T>& Start(L& v, size_t count) {
        constexpr size_t kAtOnce = std::max<size_t>(1, (size_t(1) << 20) / sizeof(T));
        if (v && v->capacity() <= kAtOnce) {
            v->clear();
            v->reserve(std::min(count, kAtOnce));
            return *v;
        }
        std::vector<T>& list = v.emplace();
        list.reserve(std::min(count, kAtOnce));
        return list;
    }
    // Each element is copied from one made once rather than value-initialised. Value
    // initialisation zero-fills the whole element before its constructor runs, and for an
    // element past a few vector stores (a ReadValueId, a DataValue, a notification) the
    // compiler writes that fill as one `rep stos`: few instructions, but its start-up
    // costs more than copying the empty members, and it doubled the decode of a list of
    // data values. The decode benchmarks of lists of small elements show it.
    static T& NewElement(std::vector<T>& list) {
        static const T zero{};
        return list.emplace_back(zero);
    }
};

}  // namespace velmora::opc
