#pragma once
// Boxed<T>: any value with a codec, held behind the UA interface. The registry hands out
// built-in values this way (an empty Double for i=11), and callers that need the value
// back take it from Value after a dynamic_cast.
#include "types/opc/codec.h"
#include "types/opc/text.h"

namespace velmora::opc {

template <class T>
concept HasStringMember = requires(const T& v) {
    { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
std::string DebugText(const T& v) {
    if constexpr (HasStringMember<T>) {
        return v.String();
    } else {
        return Text(v);
    }
}

template <class T>
class Boxed final : public UA {
public:
    T Value{};

    Boxed() = default;
    explicit Boxed(T v) : Value(std::move(v)) {}

    [[nodiscard]] Result MarshalDefaultBinary(WriteBuf buf, size_t off) const override { return Codec<T>::Encode(buf, off, Value); }
    size_t SizeDefaultBinary() const override { return Codec<T>::Size(Value); }
    [[nodiscard]] Result UnmarshalDefaultBinary(ReadBuf buf, size_t off) override { return Codec<T>::Decode(buf, off, Value); }
    std::string String() const override { return DebugText(Value); }
};

}  // namespace velmora::opc
