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
        const bool ok = std::apply([&](const auto&... f) { return (opc::EncodeStep(buf, off, self.*(f.Member), err) && ...); },
                                   R::Fields());
        if (!ok) [[unlikely]]
            return opc::Fail(Words().c_str(), err);
        return off;
    }

    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override {
        R& self = static_cast<R&>(*this);
        Error err;
        const bool ok = std::apply([&](const auto&... f) { return (opc::DecodeStep(buf, off, self.*(f.Member), err) && ...); },
                                   R::Fields());
        if (!ok) [[unlikely]]
            return opc::Fail(Words().c_str(), err);
        return off;
    }

    size_t SizeDefaultBinary() const override { return SizeDefaultBinaryFast(); }

    // The fast forms of the walker (see opc::EncodeFast), reached without a virtual call
    // for a record held by value. A record that writes one of its operations by hand is
    // reached through that; R is the most derived type (no record derives from another
    // record), so a qualified call reaches what the virtual one would.
    size_t MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const {
        const R& self = static_cast<const R&>(*this);
        if constexpr (!std::is_same_v<decltype(&R::MarshalDefaultBinary), opc::Result (Record::*)(opc::WriteBuf, size_t) const>) {
            auto r = self.R::MarshalDefaultBinary(buf, off);
            return r ? *r : opc::NoOffset;
        } else {
            std::apply([&](const auto&... f) { (void)(((off = opc::EncodeFast(buf, off, self.*(f.Member))) != opc::NoOffset) && ...); },
                       R::Fields());
            return off;
        }
    }
    size_t UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off) {
        R& self = static_cast<R&>(*this);
        if constexpr (!std::is_same_v<decltype(&R::UnmarshalDefaultBinary), opc::Result (Record::*)(opc::ReadBuf, size_t)>) {
            auto r = self.R::UnmarshalDefaultBinary(buf, off);
            return r ? *r : opc::NoOffset;
        } else {
            std::apply([&](const auto&... f) { (void)(((off = opc::DecodeFast(buf, off, self.*(f.Member))) != opc::NoOffset) && ...); },
                       R::Fields());
            return off;
        }
    }
    size_t SizeDefaultBinaryFast() const {
        const R& self = static_cast<const R&>(*this);
        if constexpr (!std::is_same_v<decltype(&R::SizeDefaultBinary), size_t (Record::*)() const>) {
            return self.R::SizeDefaultBinary();
        } else {
            return std::apply([&](const auto&... f) { return (size_t{0} + ... + opc::SizeFast(self.*(f.Member))); }, R::Fields());
        }
    }

    // Records without a debug text of their own are logged with an empty body text.
    std::string String() const override { return {}; }

    static const std::string& Words() {
        static const std::string words = ErrorWords(R::TypeName) + ": ";
        return words;
    }
};

}  // namespace velmora::tns
