#pragma once
// Pieces shared by the hand-written debug texts of the records.
#include <string>
#include <string_view>
#include <vector>

#include "types/opc/boxed.h"
#include "types/opc/codec.h"

namespace velmora::tns {

// "[" the element texts separated by single blanks "]"; absent and empty lists both "[]".
template <class T, class Fn>
std::string ListText(const opc::List<T>& list, Fn&& text) {
    std::string s = "[";
    if (list) {
        bool first = true;
        for (const auto& e : *list) {
            if (!first) s += ' ';
            first = false;
            s += text(e);
        }
    }
    s += ']';
    return s;
}

template <class T>
std::string ListText(const opc::List<T>& list) {
    return ListText(list, [](const T& e) { return opc::DebugText(e); });
}

// The last path element of a URI, as the debug texts show URIs: "a/b/c" gives "c",
// "a/b/" gives "b", "" gives "." and a text of slashes alone gives "/".
std::string BaseString(std::string_view s);
std::vector<std::string> BaseStrings(const opc::List<opc::String>& list);
// BaseStrings printed as a list.
std::string BaseStringsText(const opc::List<opc::String>& list);
// The byte count of a byte string, as the debug texts show nonces and certificates; 0 when null.
std::string LengthText(const opc::ByteString& b);

}  // namespace velmora::tns
