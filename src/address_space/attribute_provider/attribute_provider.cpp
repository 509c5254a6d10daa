#include "address_space/attribute_provider/attribute_provider.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "address_space/ui/direct_number.h"

namespace velmora::attribute_provider {

size_t InitialTableSize(ui::AttributeId attr, const ui::SharedDataValue& dv) {
    constexpr size_t Default = 19;
    if (attr != ui::AttributeId::NodeClass || !dv.Value) return Default;
    const int32_t* cls = dv.Value->First<int32_t>();
    if (!cls) return Default;
    // The number of attributes each node class has.
    switch (*cls) {
        case 1: return 11;    // Object
        case 2: return 19;    // Variable
        case 4: return 12;    // Method
        case 8: return 11;    // ObjectType
        case 16: return 15;   // VariableType
        case 32: return 13;   // ReferenceType
        case 64: return 12;   // DataType
        case 128: return 12;  // View
        default: return Default;
    }
}

const ui::SharedDataValue* AttributeProvider::Table::Find(ui::AttributeId attr) const {
    const auto a = static_cast<uint32_t>(attr);
    if (a <= Indexed) {
        if (uint8_t s = slot_[a]) return &values_[s - 1].second;
        // Positions past 254 cannot be indexed; only then can an indexed id be missing.
        if (values_.size() < UINT8_MAX) return nullptr;
    }
    for (const auto& [id, v] : values_) {
        if (id == attr) return &v;
    }
    return nullptr;
}

void AttributeProvider::Table::Add(ui::AttributeId attr, ui::SharedDataValue dv) {
    const auto a = static_cast<uint32_t>(attr);
    if (a <= Indexed && values_.size() < UINT8_MAX) slot_[a] = static_cast<uint8_t>(values_.size() + 1);
    values_.emplace_back(attr, std::move(dv));
}

void AttributeProvider::Table::Note(ui::AttributeId attr, const ua::Variant* v) {
    if (attr == ui::AttributeId::NodeClass) {
        const int32_t* c = v ? v->First<int32_t>() : nullptr;
        nodeClass_ = c ? *c : 0;
    } else if (attr == ui::AttributeId::AccessLevel) {
        const uint8_t* a = v ? v->First<uint8_t>() : nullptr;
        accessLevel_ = a ? *a : 0;
    }
}

ui::SharedDataValue AttributeProvider::Table::Put(ui::AttributeId attr, ui::SharedDataValue dv) {
    Note(attr, dv.Value.get());
    if (ui::SharedDataValue* v = Slot(attr)) return std::exchange(*v, std::move(dv));
    Add(attr, std::move(dv));
    return {};
}

std::shared_ptr<const ua::Variant> AttributeProvider::Table::PutVariant(ui::AttributeId attr,
                                                                        std::shared_ptr<const ua::Variant> v) {
    Note(attr, v.get());
    if (ui::SharedDataValue* dv = Slot(attr)) {
        dv->EncodingMask = static_cast<uint8_t>(dv->EncodingMask | data_value_encoding_mask::Value);
        return std::exchange(dv->Value, std::move(v));
    }
    ui::SharedDataValue dv;
    dv.Value = std::move(v);
    dv.EncodingMask = data_value_encoding_mask::Value;
    Add(attr, std::move(dv));
    return nullptr;
}

namespace {

// The numbers of slots, unique among all stores of the process: a slot of a store that is
// gone can never pass for one of a store made later at the same address.
uint64_t NewEpoch() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

AttributeProvider::AttributeProvider(size_t capacity) : epoch_(NewEpoch()) { nodes_.reserve(capacity); }

std::shared_ptr<AttributeProvider> New(size_t capacity) { return std::make_shared<AttributeProvider>(capacity); }

const AttributeProvider::Table* AttributeProvider::Find(std::string_view id) const {
    if (const int64_t n = ui::DirectNumber(id); n >= 0) {
        return static_cast<size_t>(n) < direct_.size() ? direct_[static_cast<size_t>(n)] : nullptr;
    }
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

AttributeProvider::Table& AttributeProvider::FindOrAdd(const std::string& id, ui::AttributeId attr,
                                                       const ui::SharedDataValue& dv) {
    if (const Table* t = Find(id)) return const_cast<Table&>(*t);
    Table& t = nodes_.emplace(id, Table(InitialTableSize(attr, dv))).first->second;
    if (const int64_t n = ui::DirectNumber(id); n >= 0) {
        if (static_cast<size_t>(n) >= direct_.size()) direct_.resize(static_cast<size_t>(n) + 1, nullptr);
        direct_[static_cast<size_t>(n)] = &t;
    }
    return t;
}

ui::SharedDataValue AttributeProvider::Attribute(const ua::NodeId& id, ui::AttributeId attr) const {
    std::shared_lock lock(mu_);
    if (const Table* t = Find(id.String())) {
        if (const ui::SharedDataValue* v = t->Find(attr)) return *v;
    }
    return {};
}

void AttributeProvider::Delete(const ua::NodeId& id) {
    decltype(nodes_)::node_type gone;  // destroyed after the lock is let go
    std::unique_lock lock(mu_);
    auto it = nodes_.find(std::string_view(id.String()));
    if (it == nodes_.end()) return;
    if (const int64_t n = ui::DirectNumber(id.String()); n >= 0) direct_[static_cast<size_t>(n)] = nullptr;
    gone = nodes_.extract(it);
    epoch_ = NewEpoch();
}

void AttributeProvider::SetAttribute(const ua::NodeId& id, ui::AttributeId attr, ui::SharedDataValue dv) {
    // The value released by a replacement may hold the last reference to its Variant;
    // it is destroyed after the lock is let go.
    ui::SharedDataValue old;
    std::unique_lock lock(mu_);
    old = FindOrAdd(id.String(), attr, dv).Put(attr, std::move(dv));
}

ui::NodeAttribute AttributeProvider::ReadNodeAttribute(const ua::NodeId& id, ui::AttributeId attr) const {
    ui::NodeAttribute r;
    std::shared_lock lock(mu_);
    const Table* t = Find(id.String());
    if (!t) return r;
    r.NodeClass = t->NodeClass();
    r.AccessLevel = t->AccessLevel();
    if (const ui::SharedDataValue* v = t->Find(attr)) r.Value = *v;
    return r;
}

ui::NodeAttribute AttributeProvider::ReadSlotAttribute(ui::NodeSlot& slot, const ua::NodeId& id,
                                                       ui::AttributeId attr) const {
    ui::NodeAttribute r;
    std::shared_lock lock(mu_);
    const Table* t = slot.Epoch == epoch_ ? static_cast<const Table*>(slot.Node) : nullptr;
    if (!t) {
        t = Find(id.String());
        slot = ui::NodeSlot{t, epoch_};
    }
    if (!t) return r;
    r.NodeClass = t->NodeClass();
    r.AccessLevel = t->AccessLevel();
    if (const ui::SharedDataValue* v = t->Find(attr)) r.Value = *v;
    return r;
}

int32_t AttributeProvider::ReadNodeAttributes(const ua::NodeId& id, std::span<const ui::AttributeId> attrs,
                                              std::span<ui::SharedDataValue> out) const {
    const size_t n = std::min(attrs.size(), out.size());
    std::shared_lock lock(mu_);
    const Table* t = Find(id.String());
    if (!t) {
        for (size_t i = 0; i < n; ++i) out[i] = {};
        return 0;
    }
    // Assigned straight from the table: a conditional expression would copy into a
    // temporary first.
    for (size_t i = 0; i < n; ++i) {
        if (const ui::SharedDataValue* v = t->Find(attrs[i])) {
            out[i] = *v;
        } else {
            out[i] = {};
        }
    }
    return t->NodeClass();
}

void AttributeProvider::SetAttributeValue(const ua::NodeId& id, ui::AttributeId attr,
                                          std::shared_ptr<const ua::Variant> v) {
    // As in SetAttribute, the replaced Variant may be the last reference to it; it goes
    // after the lock is let go.
    std::shared_ptr<const ua::Variant> old;
    std::unique_lock lock(mu_);
    // A read hook stores into the same existing node on every read: find it without
    // building the sizing value that only a new node needs.
    if (const Table* t = Find(id.String())) {
        old = const_cast<Table*>(t)->PutVariant(attr, std::move(v));
        return;
    }
    ui::SharedDataValue sizing;
    sizing.Value = v;
    old = FindOrAdd(id.String(), attr, sizing).PutVariant(attr, std::move(v));
}

size_t AttributeProvider::TableCapacity(const ua::NodeId& id) const {
    std::shared_lock lock(mu_);
    const Table* t = Find(id.String());
    return t ? t->Capacity() : 0;
}

}  // namespace velmora::attribute_provider
