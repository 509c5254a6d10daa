#include "address_space/attribute_provider/attribute_provider.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>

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

AttributeProvider::AttributeProvider(size_t capacity) { nodes_.reserve(capacity); }

std::shared_ptr<AttributeProvider> New(size_t capacity) { return std::make_shared<AttributeProvider>(capacity); }

ui::SharedDataValue AttributeProvider::Attribute(const ua::NodeId& id, ui::AttributeId attr) const {
    std::shared_lock lock(mu_);
    auto it = nodes_.find(std::string_view(id.String()));
    if (it != nodes_.end()) {
        if (const ui::SharedDataValue* v = it->second.Find(attr)) return *v;
    }
    return {};
}

void AttributeProvider::Delete(const ua::NodeId& id) {
    decltype(nodes_)::node_type gone;  // destroyed after the lock is let go
    std::unique_lock lock(mu_);
    auto it = nodes_.find(std::string_view(id.String()));
    if (it != nodes_.end()) gone = nodes_.extract(it);
}

void AttributeProvider::SetAttribute(const ua::NodeId& id, ui::AttributeId attr, ui::SharedDataValue dv) {
    // The value released by a replacement may hold the last reference to its Variant;
    // it is destroyed after the lock is let go.
    ui::SharedDataValue old;
    {
        std::unique_lock lock(mu_);
        auto it = nodes_.find(std::string_view(id.String()));
        if (it == nodes_.end()) it = nodes_.emplace(id.String(), Table(InitialTableSize(attr, dv))).first;
        if (ui::SharedDataValue* v = it->second.Find(attr)) {
            old = std::exchange(*v, std::move(dv));
            return;
        }
        it->second.Add(attr, std::move(dv));
    }
}

size_t AttributeProvider::TableCapacity(const ua::NodeId& id) const {
    std::shared_lock lock(mu_);
    auto it = nodes_.find(std::string_view(id.String()));
    return it == nodes_.end() ? 0 : it->second.Capacity();
}

}  // namespace velmora::attribute_provider
