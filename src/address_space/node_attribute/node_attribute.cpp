/*
 * Converts attribute values between their C++ types and Variants, without any state. The set half
 * wraps a value as a scalar or an array; the get half takes the first value back out through
 * FirstOrZero, which asks for one exact type. The two halves therefore have to agree on the stored
 * type of an attribute: a setter that changes its type makes the matching getter return zero
 * without any error.
 */
#include "address_space/node_attribute/get.h"
#include "address_space/node_attribute/set.h"

namespace velmora::node_attribute {

namespace set {

namespace {
// Copies the span into a vector handed to the Variant, so the caller's buffer need not outlive the
// call. An empty span still yields an array of T with no elements.
template <class T>
ua::Variant ArrayOf(std::span<const T> v) {
    return ua::Variant::Array(std::vector<T>(v.begin(), v.end()));
}
}  // namespace

ua::Variant NodeId(const ua::NodeId& id) { return ua::Variant::Scalar(id); }
// The cast fixes the stored type as Int32, which is what get::NodeClass asks for; stored as
// unsigned, the class would read back as 0.
ua::Variant NodeClass(node_class::NodeClass v) { return ua::Variant::Scalar(static_cast<int32_t>(v)); }
ua::Variant BrowseName(const ua::QualifiedName& v) { return ua::Variant::Scalar(v); }
ua::Variant DisplayName(const ua::LocalizedText& v) { return ua::Variant::Scalar(v); }
ua::Variant Description(const ua::LocalizedText& v) { return ua::Variant::Scalar(v); }
ua::Variant WriteMask(uint32_t v) { return ua::Variant::Scalar(v); }
ua::Variant UserWriteMask(uint32_t v) { return ua::Variant::Scalar(v); }
ua::Variant IsAbstract(bool v) { return ua::Variant::Scalar(v); }
ua::Variant Symmetric(bool v) { return ua::Variant::Scalar(v); }
ua::Variant InverseName(const ua::LocalizedText& v) { return ua::Variant::Scalar(v); }
ua::Variant ContainsNoLoops(bool v) { return ua::Variant::Scalar(v); }
ua::Variant EventNotifier(uint8_t v) { return ua::Variant::Scalar(v); }
ua::Variant DataType(const ua::NodeId& v) { return ua::Variant::Scalar(v); }
// Passed without a cast, while the getter reads an int32_t, so the type behind ValueRank has to
// stay a 32-bit signed integer for the value to come back.
ua::Variant ValueRank(value_rank::ValueRank v) { return ua::Variant::Scalar(v); }
ua::Variant ArrayDimensions(std::span<const uint32_t> v) { return ArrayOf(v); }
ua::Variant AccessLevel(uint8_t v) { return ua::Variant::Scalar(v); }
ua::Variant UserAccessLevel(uint8_t v) { return ua::Variant::Scalar(v); }
ua::Variant MinimumSamplingInterval(double v) { return ua::Variant::Scalar(v); }
ua::Variant Historizing(bool v) { return ua::Variant::Scalar(v); }
ua::Variant Executable(bool v) { return ua::Variant::Scalar(v); }
ua::Variant UserExecutable(bool v) { return ua::Variant::Scalar(v); }
ua::Variant RolePermissions(std::span<const ua::ExtensionObject> v) { return ArrayOf(v); }
ua::Variant UserRolePermissions(std::span<const ua::ExtensionObject> v) { return ArrayOf(v); }
ua::Variant AccessRestrictions(uint16_t v) { return ua::Variant::Scalar(v); }
ua::Variant AccessLevelEx(uint32_t v) { return ua::Variant::Scalar(v); }

}  // namespace set

namespace get {

namespace {
// Returns by value, so the result does not depend on `dv` afterwards. Callers cannot tell a
// missing value from a stored zero, false or empty text.
template <class T>
T FirstOrZero(const ui::SharedDataValue& dv) {
    if (!dv.Value) return T{};
    if constexpr (std::is_same_v<T, bool>) {
        // std::vector<bool> packs its elements and has no bool to point at, so this branch indexes
        // the container instead of using First. The tests run in order: no bools held, none in the
        // list, then the first one.
        const auto* v = dv.Value->ValuesOf<bool>();
        return v && !v->empty() && (*v)[0];
    } else {
        const T* p = dv.Value->First<T>();
        return p ? *p : T{};
    }
}
}  // namespace

node_class::NodeClass NodeClass(const ui::SharedDataValue& dv) {
    // Goes through uint32_t to reach the unsigned enumeration, with no check that the number names
    // a class: a stored -1 becomes 4294967295.
    return static_cast<node_class::NodeClass>(static_cast<uint32_t>(FirstOrZero<int32_t>(dv)));
}
ua::QualifiedName BrowseName(const ui::SharedDataValue& dv) { return FirstOrZero<ua::QualifiedName>(dv); }
ua::LocalizedText DisplayName(const ui::SharedDataValue& dv) { return FirstOrZero<ua::LocalizedText>(dv); }
ua::NodeId DataType(const ui::SharedDataValue& dv) { return FirstOrZero<ua::NodeId>(dv); }
value_rank::ValueRank ValueRank(const ui::SharedDataValue& dv) { return FirstOrZero<int32_t>(dv); }
uint8_t AccessLevel(const ui::SharedDataValue& dv) { return FirstOrZero<uint8_t>(dv); }
double MinimumSamplingInterval(const ui::SharedDataValue& dv) { return FirstOrZero<double>(dv); }
bool Historizing(const ui::SharedDataValue& dv) { return FirstOrZero<bool>(dv); }

}  // namespace get

}  // namespace velmora::node_attribute
