/*
 * Breaks node identifier texts into views, turns those into numbers and an encoding byte, and
 * joins parts back into text. SplitRaw is the base: Equal and IsNull compare its parts as text
 * without parsing a number, and Split takes the same parts on to the number parser. Both joins
 * write the server index before the URI, the order in which SplitRaw looks for them. The code
 * keeps no state between calls.
 */
#include "types/eni/eni.h"

#include "types/opc/text.h"

namespace velmora::eni {

namespace {
// Takes "<prefix><value>;" off the front of `rest` when `rest` is at least `minLen` long
// and a ';' closes the part; otherwise leaves `rest` alone and gives `dflt`.
std::string_view TakePart(std::string_view& rest, std::string_view prefix, size_t minLen, std::string_view dflt) {
    // `minLen` is the prefix, one character and ';', but it measures all of `rest`: "svr=;" is
    // left alone, while "svr=;i=5" gives an empty value instead of `dflt`.
    if (rest.size() < minLen || !rest.starts_with(prefix)) return dflt;
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return dflt;
    std::string_view value = rest.substr(prefix.size(), semi - prefix.size());
    rest.remove_prefix(semi + 1);
    return value;
}

bool IsKind(std::string_view s) { return s == "i=" || s == "s=" || s == "g=" || s == "b="; }

constexpr std::string_view kNullGuid = "00000000-0000-0000-0000-000000000000";

void AppendPart(std::string& out, std::string_view prefix, std::string_view value) {
    out += prefix;
    out += value;
    out += ';';
}

// The parts both joins start with: the server index unless it is omitted, the URI
// unless it is empty.
void AppendServerAndUri(std::string& out, std::string_view serverIndex, std::string_view namespaceUri) {
    if (!IsOmittedValue(serverIndex)) AppendPart(out, "svr=", serverIndex);
    if (!namespaceUri.empty()) AppendPart(out, "nsu=", namespaceUri);
}
}  // namespace

RawParts SplitRaw(std::string_view text) {
    RawParts p;
    std::string_view rest = text;
    p.ServerIndex = TakePart(rest, "svr=", 6, "0");
    p.NamespaceUri = TakePart(rest, "nsu=", 6, "");
    p.NamespaceIndex = TakePart(rest, "ns=", 5, "0");
    // Without a known kind, all that is left is a string identifier: ns=2;abc gives "s=" and abc,
    // and ns=2 without its ';' becomes the value as a whole.
    if (rest.size() >= 2 && IsKind(rest.substr(0, 2))) {
        p.Kind = rest.substr(0, 2);
        p.Value = rest.substr(2);
    } else {
        p.Kind = "s=";
        p.Value = rest;
    }
    return p;
}

Parts Split(std::string_view serverIndex, std::string_view namespaceUri, std::string_view namespaceIndex,
            std::string_view kind, std::string_view value) {
    Parts p;
    auto svr = opc::ParseUint(serverIndex, 32);
    if (svr.Err) {
        p.Err = svr.Err;
        return p;
    }
    p.ServerIndex = static_cast<uint32_t>(svr.Value);
    if (p.ServerIndex != 0) p.Byte |= ServerIndex;
    if (!namespaceUri.empty()) p.Byte |= NamespaceUri;
    p.NamespaceUri = namespaceUri;
    auto ns = opc::ParseUint(namespaceIndex, 16);
    if (ns.Err) {
        p.Err = ns.Err;
        return p;
    }
    p.NamespaceIndex = static_cast<uint16_t>(ns.Value);
    if (kind == "b=") {
        p.Byte |= ByteString;
        p.Value = value;
    } else if (kind == "g=") {
        p.Byte |= Guid;
        p.Value = value;
    } else if (kind == "i=") {
        auto id = opc::ParseUint(value, 32);
        p.Numeric = static_cast<uint32_t>(id.Value);
        // TwoByte needs namespace index 0: i=255 fits, i=256 moves to FourByte, and ns=256;i=5
        // takes Numeric. ORing keeps the flags set above, so server index 1 with i=5 gives 0x40.
        if (p.NamespaceIndex == 0 && p.Numeric <= 0xFF) {
            p.Byte |= TwoByte;
        } else if (p.NamespaceIndex <= 0xFF && p.Numeric <= 0xFFFF) {
            p.Byte |= FourByte;
        } else {
            p.Byte |= Numeric;
        }
        // A bad identifier still leaves a form in Byte, picked from whatever number the parser
        // returned, so Err has to be looked at first.
        p.Err = id.Err;
    } else {
        p.Byte |= String;
        p.Value = value;
    }
    return p;
}

Parts Split(const RawParts& raw) { return Split(raw.ServerIndex, raw.NamespaceUri, raw.NamespaceIndex, raw.Kind, raw.Value); }

bool IsOmittedValue(std::string_view text) { return text.empty() || text == "0"; }

std::string NewOmitted(std::string_view serverIndex, std::string_view namespaceUri, std::string_view namespaceIndex,
                       std::string_view kind, std::string_view value) {
    std::string out;
    out.reserve(serverIndex.size() + namespaceUri.size() + namespaceIndex.size() + kind.size() + value.size() + 13);
    AppendServerAndUri(out, serverIndex, namespaceUri);
    // An index of "0" is dropped and SplitRaw supplies it again, but "00" is written out.
    if (!IsOmittedValue(namespaceIndex)) AppendPart(out, "ns=", namespaceIndex);
    out += kind;
    out += value;
    return out;
}

std::string Expand(std::string_view nodeId, std::string_view serverIndex, std::string_view namespaceUri) {
    std::string out;
    AppendServerAndUri(out, serverIndex, namespaceUri);
    out += nodeId;
    return out;
}

bool Equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // A text that starts with its kind has no prefix parts to default: two such texts
    // name one node only when they are the same text.
    if (a.size() >= 2 && b.size() >= 2 && IsKind(a.substr(0, 2)) && IsKind(b.substr(0, 2))) return false;
    RawParts x = SplitRaw(a);
    RawParts y = SplitRaw(b);
    return x.ServerIndex == y.ServerIndex && x.NamespaceUri == y.NamespaceUri && x.NamespaceIndex == y.NamespaceIndex &&
           x.Kind == y.Kind && x.Value == y.Value;
}

bool IsNull(std::string_view text) {
    RawParts p = SplitRaw(text);
    // Omitted and explicit zero indexes count alike, so svr=0;ns=0;i=0 is null; an index of "00"
    // makes it not null.
    if (!IsOmittedValue(p.ServerIndex) || !p.NamespaceUri.empty() || !IsOmittedValue(p.NamespaceIndex)) return false;
    if (p.Kind == "i=") return p.Value == "0";
    // Empty text ends up here too, since SplitRaw reads it as "s=" with no value.
    if (p.Kind == "s=" || p.Kind == "b=") return p.Value.empty();
    if (p.Kind == "g=") return p.Value == kNullGuid;
    return false;
}

}  // namespace velmora::eni
