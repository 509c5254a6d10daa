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

const AttributeProvider::Entry* AttributeProvider::Table::Own(ui::AttributeId attr) const {
    const auto a = static_cast<uint32_t>(attr);
    if (a <= Indexed) {
        if (uint8_t s = slot_[a]) return &values_[s - 1];
        // Positions past 254 cannot be indexed; only then can an indexed id be missing.
        if (values_.size() < UINT8_MAX) return nullptr;
    }
    for (const auto& e : values_) {
        if (e.Id == attr) return &e;
    }
    return nullptr;
}

const AttributeProvider::Entry* AttributeProvider::Table::Find(ui::AttributeId attr) const {
    if (const Entry* e = Own(attr)) return e;
    const auto a = static_cast<uint32_t>(attr);
    if (constants_ && a <= Indexed) {
        if (uint8_t s = constants_->Slot[a]) return &constants_->Values[s - 1];
    }
    return nullptr;
}

bool AttributeProvider::Table::Get(ui::AttributeId attr, ui::SharedDataValue& out) const {
    const Entry* e = Find(attr);
    if (!e) return false;
    out.EncodingMask = e->Mask;
    out.Value = e->Value;
    if (const Stamps* h = e->Head.get()) {
        out.Status = h->Status;
        out.SourceTimestamp = h->SourceTimestamp;
        out.SourcePicoseconds = h->SourcePicoseconds;
        out.ServerTimestamp = h->ServerTimestamp;
        out.ServerPicoseconds = h->ServerPicoseconds;
    } else {
        out.Status = status_code::StatusCode{};
        out.SourceTimestamp = opc::ZeroDate;
        out.SourcePicoseconds = 0;
        out.ServerTimestamp = opc::ZeroDate;
        out.ServerPicoseconds = 0;
    }
    return true;
}

const std::shared_ptr<const ua::Variant>* AttributeProvider::Table::VariantOf(ui::AttributeId attr) const {
    const Entry* e = Find(attr);
    return e ? &e->Value : nullptr;
}

AttributeProvider::Entry& AttributeProvider::Table::Add(ui::AttributeId attr) {
    const auto a = static_cast<uint32_t>(attr);
    if (a <= Indexed && values_.size() < UINT8_MAX) slot_[a] = static_cast<uint8_t>(values_.size() + 1);
    Entry& e = values_.emplace_back();
    e.Id = attr;
    return e;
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

void AttributeProvider::Table::StoreHeader(Entry& e, const ui::SharedDataValue& dv) {
    e.Mask = dv.EncodingMask;
    const bool plain = dv.Status == status_code::StatusCode{} && dv.SourceTimestamp == opc::ZeroDate &&
                       dv.ServerTimestamp == opc::ZeroDate && dv.SourcePicoseconds == 0 && dv.ServerPicoseconds == 0;
    if (plain && !e.Head) return;
    // Once made, the block stays: a value sampled again and again stores into it in place.
    if (!e.Head) e.Head = std::make_unique<Stamps>();
    e.Head->Status = dv.Status;
    e.Head->SourceTimestamp = dv.SourceTimestamp;
    e.Head->SourcePicoseconds = dv.SourcePicoseconds;
    e.Head->ServerTimestamp = dv.ServerTimestamp;
    e.Head->ServerPicoseconds = dv.ServerPicoseconds;
}

std::shared_ptr<const ua::Variant> AttributeProvider::Table::Put(ui::AttributeId attr, ui::SharedDataValue dv) {
    Note(attr, dv.Value.get());
    Entry* e = const_cast<Entry*>(Own(attr));
    if (!e) e = &Add(attr);
    StoreHeader(*e, dv);
    return std::exchange(e->Value, std::move(dv.Value));
}

std::shared_ptr<const ua::Variant> AttributeProvider::Table::PutVariant(ui::AttributeId attr,
                                                                        std::shared_ptr<const ua::Variant> v) {
    Note(attr, v.get());
    if (Entry* e = const_cast<Entry*>(Own(attr))) {
        e->Mask = static_cast<uint8_t>(e->Mask | data_value_encoding_mask::Value);
        return std::exchange(e->Value, std::move(v));
    }
    // A shared constant attribute written on this node: the node's own entry takes its
    // mask (constants carry no Stamps) and stands before it from now on.
    const Entry* shared = Find(attr);
    const uint8_t mask = shared ? shared->Mask.Bits : 0;
    Entry& e = Add(attr);
    e.Mask = static_cast<uint8_t>(mask | data_value_encoding_mask::Value);
    e.Value = std::move(v);
    return nullptr;
}

bool AttributeProvider::IsConstantKind(ui::AttributeId attr) {
    using A = ui::AttributeId;
    switch (attr) {
        case A::NodeClass:
        case A::WriteMask:
        case A::UserWriteMask:
        case A::IsAbstract:
        case A::Symmetric:
        case A::ContainsNoLoops:
        case A::EventNotifier:
        case A::DataType:
        case A::ValueRank:
        case A::ArrayDimensions:
        case A::AccessLevel:
        case A::UserAccessLevel:
        case A::MinimumSamplingInterval:
        case A::Historizing:
        case A::Executable:
        case A::UserExecutable:
        case A::RolePermissions:
        case A::UserRolePermissions:
        case A::AccessRestrictions:
        case A::AccessLevelEx: return true;
        default: return false;
    }
}

void AttributeProvider::ShareKey(ui::AttributeId attr, const ua::Variant* v, std::string& key) {
    key.clear();
    if (!v || !IsConstantKind(attr)) return;
    // Small values only: the pool holds what the many nodes have alike, not large arrays.
    constexpr size_t Largest = 64;
    const size_t n = v->SizeDefaultBinary();
    if (n == 0 || n > Largest) return;
    key.resize(n);
    auto r = v->MarshalDefaultBinary(std::span(reinterpret_cast<uint8_t*>(key.data()), n), 0);
    if (!r || *r != n) key.clear();
}

void AttributeProvider::Share(const std::string& key, std::shared_ptr<const ua::Variant>& v,
                              std::shared_ptr<const ua::Variant>& displaced) {
    if (key.empty() || !v) return;
    // Room for every distinct constant value a large tree has, bounded against writers
    // that store ever new ones.
    constexpr size_t Room = 4096;
    if (auto it = shared_.find(key); it != shared_.end()) {
        // Two values of one binary form are equal; compared all the same, so a Variant whose
        // members say more than its bytes is never swapped for another.
        if (it->second != v && *it->second == *v) displaced = std::exchange(v, it->second);
        return;
    }
    if (shared_.size() < Room) shared_.emplace(key, v);
}

void AttributeProvider::Compact(Table& t) {
    if (t.constants_) return;
    // The entries that go: constant kinds, indexed, without Stamps of their own.
    const auto moves = [](const Entry& e) {
        return IsConstantKind(e.Id) && !e.Head && e.Value && static_cast<uint32_t>(e.Id) <= Indexed;
    };
    size_t hash = 0, count = 0;
    for (const Entry& e : t.values_) {
        if (!moves(e)) continue;
        ++count;
        const size_t h = std::hash<const void*>{}(e.Value.get()) ^ (static_cast<size_t>(e.Id) << 8) ^ e.Mask.Bits;
        hash ^= h + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    if (count < 2) return;  // nothing worth a shared block
    const auto same = [&](const Constants& c) {
        if (c.Values.size() != count) return false;
        size_t i = 0;
        for (const Entry& e : t.values_) {
            if (!moves(e)) continue;
            const Entry& o = c.Values[i++];
            if (o.Id != e.Id || o.Mask.Bits != e.Mask.Bits || o.Value != e.Value) return false;
        }
        return true;
    };
    std::shared_ptr<const Constants> found;
    auto& bucket = blocks_[hash];
    for (const auto& c : bucket) {
        if (same(*c)) {
            found = c;
            break;
        }
    }
    if (!found) {
        // Room for the kinds of node a large tree has, bounded against a tree of nodes all
        // unlike: those keep their entries as they are.
        constexpr size_t Room = 4096;
        if (blockCount_ >= Room) {
            if (bucket.empty()) blocks_.erase(hash);
            return;
        }
        auto c = std::make_shared<Constants>();
        c->Values.reserve(count);
        for (const Entry& e : t.values_) {
            if (!moves(e)) continue;
            Entry& n = c->Values.emplace_back();
            n.Id = e.Id;
            n.Mask = e.Mask;
            n.Value = e.Value;
            c->Slot[static_cast<uint32_t>(e.Id)] = static_cast<uint8_t>(c->Values.size());
        }
        bucket.push_back(c);
        ++blockCount_;
        found = std::move(c);
    }
    // The node keeps the rest in a block of exactly their size.
    std::vector<Entry> own;
    own.reserve(t.values_.size() - count);
    t.slot_.fill(0);
    for (Entry& e : t.values_) {
        if (moves(e)) continue;
        const auto a = static_cast<uint32_t>(e.Id);
        if (a <= Indexed && own.size() < UINT8_MAX) t.slot_[a] = static_cast<uint8_t>(own.size() + 1);
        own.push_back(std::move(e));
    }
    t.values_ = std::move(own);
    t.constants_ = std::move(found);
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
    // Nodes are written one after the other: the node made before is finished by now (a
    // later write to it still lands, in an own entry).
    if (last_) Compact(*last_);
    last_ = &t;
    if (const int64_t n = ui::DirectNumber(id); n >= 0) {
        if (static_cast<size_t>(n) >= direct_.size()) direct_.resize(static_cast<size_t>(n) + 1, nullptr);
        direct_[static_cast<size_t>(n)] = &t;
    }
    return t;
}

ui::SharedDataValue AttributeProvider::Attribute(const ua::NodeId& id, ui::AttributeId attr) const {
    std::shared_lock lock(mu_);
    ui::SharedDataValue r{};
    if (const Table* t = Find(id.String())) t->Get(attr, r);
    return r;
}

void AttributeProvider::Delete(const ua::NodeId& id) {
    decltype(nodes_)::node_type gone;  // destroyed after the lock is let go
    std::unique_lock lock(mu_);
    auto it = nodes_.find(std::string_view(id.String()));
    if (it == nodes_.end()) return;
    if (const int64_t n = ui::DirectNumber(id.String()); n >= 0) direct_[static_cast<size_t>(n)] = nullptr;
    if (last_ == &it->second) last_ = nullptr;
    gone = nodes_.extract(it);
    epoch_ = NewEpoch();
}

void AttributeProvider::SetAttribute(const ua::NodeId& id, ui::AttributeId attr, ui::SharedDataValue dv) {
    std::string key;
    ShareKey(attr, dv.Value.get(), key);
    // The Variant released by a replacement (or by sharing) may hold the last reference
    // to it; it is destroyed after the lock is let go.
    std::shared_ptr<const ua::Variant> mine, old;
    std::unique_lock lock(mu_);
    Share(key, dv.Value, mine);
    Table& t = FindOrAdd(id.String(), attr, dv);
    ShareWithin(t, attr, dv.Value, mine);
    old = t.Put(attr, std::move(dv));
}

ui::NodeAttribute AttributeProvider::ReadNodeAttribute(const ua::NodeId& id, ui::AttributeId attr) const {
    ui::NodeAttribute r;
    std::shared_lock lock(mu_);
    const Table* t = Find(id.String());
    if (!t) return r;
    r.NodeClass = t->NodeClass();
    r.AccessLevel = t->AccessLevel();
    t->Get(attr, r.Value);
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
    t->Get(attr, r.Value);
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
    for (size_t i = 0; i < n; ++i) {
        if (!t->Get(attrs[i], out[i])) out[i] = {};
    }
    return t->NodeClass();
}

void AttributeProvider::SetAttributeValue(const ua::NodeId& id, ui::AttributeId attr,
                                          std::shared_ptr<const ua::Variant> v) {
    std::string key;
    ShareKey(attr, v.get(), key);
    // As in SetAttribute, the replaced Variant may be the last reference to it; it goes
    // after the lock is let go.
    std::shared_ptr<const ua::Variant> mine, old;
    std::unique_lock lock(mu_);
    Share(key, v, mine);
    // A read hook stores into the same existing node on every read: find it without
    // building the sizing value that only a new node needs.
    if (const Table* t = Find(id.String())) {
        ShareWithin(*t, attr, v, mine);
        old = const_cast<Table*>(t)->PutVariant(attr, std::move(v));
        return;
    }
    ui::SharedDataValue sizing;
    sizing.Value = v;
    old = FindOrAdd(id.String(), attr, sizing).PutVariant(attr, std::move(v));
}

void AttributeProvider::ShareWithin(const Table& t, ui::AttributeId attr, std::shared_ptr<const ua::Variant>& v,
                                    std::shared_ptr<const ua::Variant>& displaced) {
    using A = ui::AttributeId;
    if (!v || (attr != A::Description && attr != A::DisplayName)) return;
    const auto* other = t.VariantOf(attr == A::Description ? A::DisplayName : A::Description);
    if (other && *other && *other != v && **other == *v) displaced = std::exchange(v, *other);
}

size_t AttributeProvider::TableCapacity(const ua::NodeId& id) const {
    std::shared_lock lock(mu_);
    const Table* t = Find(id.String());
    return t ? t->Capacity() : 0;
}

}  // namespace velmora::attribute_provider
