#include "address_space/ui/type_queries.h"

#include <charconv>

#include "address_space/ui/subtype_cache.h"
#include "types/eni/eni.h"

namespace velmora::ui {

namespace {

constexpr std::string_view HasSubtype = "i=45";

// The target of the node's first inverse HasSubtype reference, made local; nothing
// when there is none or its namespace URI is unknown.
std::optional<ua::NodeId> Supertype(const AddressSpace& as, const Namespace& ns, const ua::NodeId& id) {
    for (const auto& r : ns.References(id)) {
        if (r.IsInverse && r.ReferenceTypeId.String() == HasSubtype) {
            auto u = Unexpanded(as, r.TargetId);
            if (!u.Found) return std::nullopt;
            return std::move(u.NodeId);
        }
    }
    return std::nullopt;
}

bool WalkUp(const AddressSpace& as, const Namespace& ns, const ua::NodeId& subtype, const ua::NodeId& supertype,
            int steps) {
    ua::NodeId current = subtype;
    for (int i = 0; i < steps; ++i) {
        auto up = Supertype(as, ns, current);
        if (!up) return false;
        if (eni::Equal(up->String(), supertype.String())) return true;
        current = std::move(*up);
    }
    return false;
}

// The walk, answered from the address space's cache while the hierarchy is unchanged.
// The stamp is read before the walk, so an answer drawn from a hierarchy that changes
// during the walk is stored under the old stamp, where no later lookup finds it.
bool CachedWalkUp(const AddressSpace& as, const ua::NodeId& subtype, const ua::NodeId& supertype, uint16_t steps) {
    auto ns = as.Namespace();
    if (!ns) return false;
    SubtypeCache* cache = as.Subtypes();
    const std::optional<uint64_t> version = cache ? ns->TypeHierarchyVersion() : std::nullopt;
    if (!version) return WalkUp(as, *ns, subtype, supertype, steps);
    const SubtypeCache::Stamp stamp = cache->Now(*version);
    if (auto known = cache->Find(stamp, subtype.String(), supertype.String(), steps)) return *known;
    const bool answer = WalkUp(as, *ns, subtype, supertype, steps);
    cache->Store(stamp, subtype.String(), supertype.String(), steps, answer);
    return answer;
}

}  // namespace

uatype::UAType DataTypeToUAType(const ua::NodeId& dataType) {
    std::string_view t = dataType.String();
    if (t.size() < 3 || t.size() > 4 || t.substr(0, 2) != "i=" || t[2] == '0') return uatype::Null;
    unsigned n = 0;
    auto [end, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return uatype::Null;
    if (n >= 1 && n <= uatype::MaxTypeId) return static_cast<uint8_t>(n);
    if (n == 29) return uatype::Int32;  // Enumeration
    return uatype::Null;
}

namespace {

// The local form of an expanded id is its own text when the text starts with its kind,
// or with a namespace index other than 0 and then its kind: those need no rebuilding.
bool StartsWithKind(std::string_view s) {
    return s.size() >= 2 && s[1] == '=' && (s[0] == 'i' || s[0] == 's' || s[0] == 'g' || s[0] == 'b');
}

// "ns=<index>;" and then the kind, with an index other than "" and "0": the prefix a
// split would take, checked without splitting (no "svr=" or "nsu=" part can come before it).
bool IsLocalAsWritten(std::string_view text) {
    if (text.size() < 5 || text[0] != 'n' || text[1] != 's' || text[2] != '=') return false;
    const size_t semi = text.find(';', 3);
    if (semi == std::string_view::npos) return false;
    // The index is neither omitted ("ns=;") nor "0".
    if (semi == 3 || (semi == 4 && text[3] == '0')) return false;
    return StartsWithKind(text.substr(semi + 1));
}

}  // namespace

bool UnexpandInto(const AddressSpace& as, const ua::ExpandedNodeId& id, ua::NodeId& out) {
    const std::string& text = id.String();
    if (StartsWithKind(text) || IsLocalAsWritten(text)) {
        out.Text.assign(text);
        return true;
    }
    const eni::RawParts p = eni::SplitRaw(std::string_view(text));
    if (p.NamespaceUri.empty()) {
        out.Text = eni::NewOmitted("", "", p.NamespaceIndex, p.Kind, p.Value);
        return true;
    }
    const NamespaceIndexResult ix = as.NamespaceIndex(p.NamespaceUri);
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ix.Index);
    (void)ec;  // five digits always fit
    out.Text = eni::NewOmitted("", "", std::string_view(digits, end), p.Kind, p.Value);
    return ix.Found;
}

UnexpandedResult Unexpanded(const AddressSpace& as, const ua::ExpandedNodeId& id) {
    UnexpandedResult r;
    r.Found = UnexpandInto(as, id, r.NodeId);
    return r;
}

bool IsSubtype(const AddressSpace& as, const ua::NodeId& subtype, const ua::NodeId& supertype) {
    return CachedWalkUp(as, subtype, supertype, 1025);
}

bool IsSubtype0(const AddressSpace& as, const ua::NodeId& subtype, const ua::NodeId& supertype) {
    return CachedWalkUp(as, subtype, supertype, 1024);
}

VariantTypeResult FindVariantType(const AddressSpace& as, const ua::NodeId& dataType, int limit) {
    if (limit <= 0) return {};
    auto ns = as.Namespace();
    if (!ns) return {};
    ua::NodeId current = dataType;
    for (int i = 0; i < limit; ++i) {
        const uatype::UAType t = DataTypeToUAType(current);
        if (t != uatype::Null) return {t, true};
        auto up = Supertype(as, *ns, current);
        if (!up) return {};
        current = std::move(*up);
    }
    return {};
}

}  // namespace velmora::ui
