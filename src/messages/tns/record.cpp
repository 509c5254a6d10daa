/*
 * Turns a structure's type name into the lower-case words that prefix its codec errors.
 */
#include "messages/tns/record.h"

#include <cctype>

namespace velmora::tns {

std::string ErrorWords(std::string_view typeName) {
    std::string out;
    out.reserve(typeName.size() + 8);
    for (size_t i = 0; i < typeName.size(); ++i) {
        char c = typeName[i];
        // The cast matters: passing a negative char to isupper or tolower is undefined behaviour.
        if (i > 0 && std::isupper(static_cast<unsigned char>(c))) out += ' ';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace velmora::tns
