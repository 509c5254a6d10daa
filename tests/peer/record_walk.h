#pragma once
// Walks over the fields of our records, for the checks that must reach every extension
// object a message carries, however deeply its fields nest it.
#include <type_traits>

#include "messages/tns/record.h"
#include "types/ua/extension_object.h"

namespace velmora::peer {

template <class T>
concept WalkedRecord = requires {
    T::Fields();
};

// Calls f(eo) for every extension object inside v: in its fields, their records and the
// elements of present lists. Variants are not looked into.
template <class T, class F>
void ForEachExtensionObject(T& v, F& f) {
    if constexpr (std::is_same_v<std::remove_const_t<T>, ua::ExtensionObject>) {
        f(v);
    } else if constexpr (WalkedRecord<std::remove_const_t<T>>) {
        std::apply([&](const auto&... fl) { (ForEachExtensionObject(v.*(fl.Member), f), ...); },
                   std::remove_const_t<T>::Fields());
    } else if constexpr (requires {
                             typename T::value_type;
                             v.has_value();
                             v->begin();
                         }) {
        if (v)
            for (auto& e : *v) ForEachExtensionObject(e, f);
    }
}

}  // namespace velmora::peer
