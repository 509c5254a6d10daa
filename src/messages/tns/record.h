#pragma once
// The one structure codec of the package.
//
// Every structure declares its fields once, in wire order:
//
//     struct ReadValueId : Record<ReadValueId> {
//         static constexpr std::string_view TypeName = "ReadValueId";
//         ua::NodeId NodeId;
//         ...
//         static constexpr auto Fields() { return std::tuple{F(&ReadValueId::NodeId), ...}; }
//         std::string String() const override;   // the hand-written debug text
//     };
//
// and this walker encodes, decodes and sizes it: each field through opc::Codec of its
// member type, stopping at the first error, which it wraps in the words derived from the
// type name ("read value id: %w"). The codec of a member type is chosen by the type
// itself: a plain uint32_t field is coded as UInt32, an enumeration by its own codec, a
// nested record by its own walker, opc::List<T> as a list.
#include <string>
#include <string_view>
#include <tuple>

#include "types/opc/codec.h"

namespace velmora::tns {

// The error words of a type name: a blank before every capital but the first character,
// all lower case; digits stay with the letters before them ("X509IdentityToken" gives
// "x509 identity token", "EUInformation" gives "e u information").
std::string ErrorWords(std::string_view typeName);

template <class R, class T>
struct FieldRef {
    T R::*Member;
};

template <class R, class T>
constexpr FieldRef<R, T> F(T R::*m) { return FieldRef<R, T>{m}; }

template <class R>
class Record : public opc::UA {
public:
    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override {
        const R& self = static_cast<const R&>(*this);
        Error err;
        const bool ok = std::apply([&](const auto&... f) { return (Put(buf, off, err, self.*(f.Member)) && ...); }, R::Fields());
        if (!ok) [[unlikely]]
            return opc::Fail(Words().c_str(), err);
        return off;
    }

    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override {
        R& self = static_cast<R&>(*this);
        Error err;
        const bool ok = std::apply([&](const auto&... f) { return (Get(buf, off, err, self.*(f.Member)) && ...); }, R::Fields());
        if (!ok) [[unlikely]]
            return opc::Fail(Words().c_str(), err);
        return off;
    }

    size_t SizeDefaultBinary() const override {
        const R& self = static_cast<const R&>(*this);
        size_t n = 0;
        std::apply([&](const auto&... f) { ((n += opc::Codec<std::remove_cvref_t<decltype(self.*(f.Member))>>::Size(self.*(f.Member))), ...); },
                   R::Fields());
        return n;
    }

    // Records without a debug text of their own are logged with an empty body text.
    std::string String() const override { return {}; }

    static const std::string& Words() {
        static const std::string words = ErrorWords(R::TypeName) + ": ";
        return words;
    }

private:
    // The offset moves on field by field; the first error stops the walk.
    template <class T>
    static bool Put(opc::WriteBuf buf, size_t& off, Error& err, const T& v) {
        auto r = opc::Codec<T>::Encode(buf, off, v);
        if (!r) [[unlikely]] {
            err = std::move(r.error());
            return false;
        }
        off = *r;
        return true;
    }
    template <class T>
    static bool Get(opc::ReadBuf buf, size_t& off, Error& err, T& v) {
        auto r = opc::Codec<T>::Decode(buf, off, v);
        if (!r) [[unlikely]] {
            err = std::move(r.error());
            return false;
        }
        off = *r;
        return true;
    }
};

}  // namespace velmora::tns
