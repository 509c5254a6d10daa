// Defaults, alias replacement and the log texts of the NodeSet records.
#include "address_space/uanodesetxsd/uanodesetxsd.h"

namespace velmora::uanodesetxsd {

// Finishes the records of a parsed NodeSet and renders them as short texts. Default fills only
// optionals that are still unset, so a second run changes nothing. ReplaceAliases then hands the
// document's alias table down through every node list, and each class passes the call to its base
// before resolving its own fields. These methods are not virtual: the element type of each list
// picks the right one, so calling through a base reference would skip the derived fields.
std::string LocalizedText::String() const { return Locale + ":" + Text; }

void Reference::ReplaceAliases(const Replacer& r) {
    NodeId = r.Replace(NodeId);
    ReferenceType = r.Replace(ReferenceType);
}

std::string Reference::String() const {
    // Default has run before anything is logged; an absent flag reads as its default.
    return ReferenceType + (IsForward.value_or(true) ? "_forward" : "_inverse") + "_" + NodeId;
}

std::string AliasTable::Replace(std::string_view name) const {
    for (const NodeIdAlias& a : Alias)
        if (a.Alias == name) return a.NodeId;
    // Names without an alias pass through, so identifiers already written out, such as "i=85",
    // survive. With aliases A to B and B to "i=1", A yields "B", so a second pass over the same
    // records could change them again.
    return std::string(name);
}

bool DataTypeDefinition::IsNull() const {
    return Field.empty() && Name.empty() && SymbolicName.empty() && BaseType.empty() && !IsUnion && !IsOptionSet;
}

std::string DataTypeDefinition::String() const {
    // Without this test an empty definition would print as "[]".
    if (IsNull()) return "Null";
    std::string s = "[";
    for (size_t i = 0; i < Field.size(); ++i) {
        if (i) s += ' ';
        s += Field[i].Name;
    }
    s += ']';
    // Parts left empty add no space. Fields A and B, name X, a union with base type "i=22" give
    // "[A B] X union i=22".
    if (!Name.empty()) s += " " + Name;
    if (!SymbolicName.empty()) s += " " + SymbolicName;
    if (IsUnion) s += " union";
    if (IsOptionSet) s += " optionSet";
    if (!BaseType.empty()) s += " " + BaseType;
    return s;
}

void UANode::ReplaceAliases(const Replacer& r) {
    NodeId = r.Replace(NodeId);
    for (Reference& ref : References.Reference) ref.ReplaceAliases(r);
}

std::string UANode::String() const {
    std::string refs = "[";
    for (size_t i = 0; i < References.Reference.size(); ++i) {
        if (i) refs += ' ';
        refs += References.Reference[i].String();
    }
    refs += ']';
    std::string display = DisplayName.empty() ? LocalizedText{}.String() : DisplayName.front().String();
    return NodeId + " " + BrowseName + " " + display + " " + refs;
}

void UAInstance::ReplaceAliases(const Replacer& r) {
    UANode::ReplaceAliases(r);
    // An instance without a parent holds an empty text here, which goes through the same lookup.
    ParentNodeId = r.Replace(ParentNodeId);
}

void UAVariable::Default() {
    if (!DataType) DataType = "i=24";
    if (!ValueRank) ValueRank = -1;
    if (!AccessLevel) AccessLevel = 1;
    if (!UserAccessLevel) UserAccessLevel = 1;
}

void UAVariable::ReplaceAliases(const Replacer& r) {
    UAInstance::ReplaceAliases(r);
    // An absent data type stays absent, leaving it for Default to fill.
    if (DataType) DataType = r.Replace(*DataType);
}

void UAMethod::ReplaceAliases(const Replacer& r) {
    UAInstance::ReplaceAliases(r);
    MethodDeclarationId = r.Replace(MethodDeclarationId);
}

// The qualified call is needed: a plain String() would name this method again and recurse without
// end.
std::string UAType::String() const { return (IsAbstract ? "abstract " : "") + UANode::String(); }

void UAVariableType::ReplaceAliases(const Replacer& r) {
    UANode::ReplaceAliases(r);
    if (DataType) DataType = r.Replace(*DataType);
}

void UADataType::ReplaceAliases(const Replacer& r) {
    UANode::ReplaceAliases(r);
    // Default does not touch the definition's fields, so a field may still lack a data type here
    // and is skipped.
    for (DataTypeField& f : Definition.Field)
        if (f.DataType) f.DataType = r.Replace(*f.DataType);
}

std::string UADataType::String() const {
    // Before Default has run, an absent purpose leaves the text ending in a space.
    return UAType::String() + " " + Definition.String() + " " + Purpose.value_or("");
}

namespace {

// Takes the base by reference, so one function serves all node classes and writes into the list
// elements themselves.
void DefaultNode(UANode& n) {
    if (!n.ReleaseStatus) n.ReleaseStatus = "Released";
    for (Reference& ref : n.References.Reference)
        if (!ref.IsForward) ref.IsForward = true;
}

}  // namespace

void UANodeSet::Default() {
    for (auto& n : UAObject) {
        DefaultNode(n);
        if (!n.EventNotifier) n.EventNotifier = 0;
    }
    for (auto& n : UAVariable) {
        DefaultNode(n);
        // Covers only the variable's own attributes, so the DefaultNode call beside it is needed
        // too.
        n.Default();
    }
    for (auto& n : UAMethod) {
        DefaultNode(n);
        if (!n.Executable) n.Executable = true;
        if (!n.UserExecutable) n.UserExecutable = true;
    }
    for (auto& n : UAView) DefaultNode(n);
    for (auto& n : UAObjectType) DefaultNode(n);
    for (auto& n : UAVariableType) {
        DefaultNode(n);
        // The same values as in UAVariable::Default, held separately; a change to one does not
        // reach the other.
        if (!n.DataType) n.DataType = "i=24";
        if (!n.ValueRank) n.ValueRank = -1;
    }
    for (auto& n : UADataType) {
        DefaultNode(n);
        if (!n.Purpose) n.Purpose = "Normal";
    }
    for (auto& n : UAReferenceType) DefaultNode(n);
}

void UANodeSet::ReplaceAliases() {
    // The table itself is not rewritten during the pass, so the order of the lists does not affect
    // the result.
    const Replacer& r = Aliases;
    for (auto& n : UAObject) n.ReplaceAliases(r);
    for (auto& n : UAVariable) n.ReplaceAliases(r);
    for (auto& n : UAMethod) n.ReplaceAliases(r);
    for (auto& n : UAView) n.ReplaceAliases(r);
    for (auto& n : UAObjectType) n.ReplaceAliases(r);
    for (auto& n : UAVariableType) n.ReplaceAliases(r);
    for (auto& n : UADataType) n.ReplaceAliases(r);
    for (auto& n : UAReferenceType) n.ReplaceAliases(r);
}

size_t UANodeSet::NodeLength() const {
    // A new node class needs its list added here as well as in Default and ReplaceAliases.
    return UAObject.size() + UAVariable.size() + UAMethod.size() + UAView.size() + UAObjectType.size() +
           UAVariableType.size() + UADataType.size() + UAReferenceType.size();
}

}  // namespace velmora::uanodesetxsd
