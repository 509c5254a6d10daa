#include "address_space/reference_database_map/reference_database_map.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "address_space/ui/direct_number.h"

namespace velmora::reference_database_map {

ReferenceDatabase::ReferenceDatabase(size_t capacity) { references_.reserve(capacity); }

std::shared_ptr<ReferenceDatabase> New(size_t capacity) { return std::make_shared<ReferenceDatabase>(capacity); }

const ReferenceDatabase::Entry* ReferenceDatabase::Find(std::string_view id) const {
    if (const int64_t n = ui::DirectNumber(id); n >= 0) {
        return static_cast<size_t>(n) < direct_.size() ? direct_[static_cast<size_t>(n)] : nullptr;
    }
    auto it = references_.find(id);
    return it == references_.end() ? nullptr : &it->second;
}

void ReferenceDatabase::AppendReferences(const ua::NodeId& id, std::span<const tns::ReferenceNode> refs) {
    List replaced;  // a full block given up here is freed after the lock is let go
    std::unique_lock lock(mu_);
    Entry* found = const_cast<Entry*>(Find(id.String()));
    if (!found) {
        found = &references_.emplace(id.String(), Entry{std::make_shared<std::vector<tns::ReferenceNode>>()}).first->second;
        if (const int64_t n = ui::DirectNumber(id.String()); n >= 0) {
            if (static_cast<size_t>(n) >= direct_.size()) direct_.resize(static_cast<size_t>(n) + 1, nullptr);
            direct_[static_cast<size_t>(n)] = found;
        }
    }
    if (refs.empty()) return;
    Entry& entry = *found;
    List& list = entry.Refs;
    std::vector<tns::ReferenceNode> own;  // a caller appending a view of this very list
    if (std::less_equal<>{}(list->data(), refs.data()) && std::less<>{}(refs.data(), list->data() + list->capacity())) {
        own.assign(refs.begin(), refs.end());
        refs = own;
    }
    size_t need = list->size() + refs.size();
    if (need > list->capacity()) {
        // Never grow in place beyond the room: a reallocation would move entries that
        // snapshots are looking at.
        // A node's first append is as a rule its whole list (a record is stored with all
        // its references at once): it gets exactly that room, and grows by doubling after.
        auto bigger = std::make_shared<std::vector<tns::ReferenceNode>>();
        bigger->reserve(list->capacity() == 0 ? need : std::max({need, 2 * list->capacity(), size_t{4}}));
        bigger->insert(bigger->end(), list->begin(), list->end());
        replaced = std::exchange(list, std::move(bigger));
    }
    const size_t first = list->size();
    list->insert(list->end(), refs.begin(), refs.end());
    if (entry.TypeDefinition == kNone) {
        for (size_t i = 0; i < refs.size(); ++i) {
            if (!refs[i].IsInverse && refs[i].ReferenceTypeId.Text == "i=40") {
                entry.TypeDefinition = first + i;
                break;
            }
        }
    }
    // HasSubtype in any spelling ("i=45", "ns=0;i=45"): a version moved too often costs a
    // few walks, one moved too rarely would keep a stale answer.
    for (const auto& r : refs) {
        if (std::string_view(r.ReferenceTypeId.String()).ends_with("i=45")) {
            hierarchyVersion_.fetch_add(1, std::memory_order_release);
            break;
        }
    }
}

void ReferenceDatabase::Delete(const ua::NodeId& id) {
    decltype(references_)::node_type gone;  // destroyed after the lock is let go
    std::unique_lock lock(mu_);
    auto it = references_.find(std::string_view(id.String()));
    if (it != references_.end()) {
        if (const int64_t n = ui::DirectNumber(id.String()); n >= 0) direct_[static_cast<size_t>(n)] = nullptr;
        gone = references_.extract(it);
    }
    hierarchyVersion_.fetch_add(1, std::memory_order_release);
}

ui::ReferenceList ReferenceDatabase::References(const ua::NodeId& id) const {
    std::shared_lock lock(mu_);
    const Entry* entry = Find(id.String());
    if (!entry) return {};
    const List& list = entry->Refs;
    return ui::ReferenceList(list, std::span<const tns::ReferenceNode>(list->data(), list->size()));
}

bool ReferenceDatabase::TypeDefinition(const ua::NodeId& id, ua::ExpandedNodeId& out) const {
    std::shared_lock lock(mu_);
    const Entry* entry = Find(id.String());
    if (!entry || entry->TypeDefinition == kNone) return false;
    out = (*entry->Refs)[entry->TypeDefinition].TargetId;
    return true;
}

}  // namespace velmora::reference_database_map
