// The run state and the long operations' progress records: what the browser clients are
// told as events 6 and 7. Kept apart from the run itself so that the race test can build
// these few functions alone.
#include <chrono>

#include "app/project.h"
#include "app/util.h"

namespace velmora::project {

pdb::Value LongOperationT::ToValue() const {
    return pdb::Map{
        {"code", static_cast<double>(Code)},       {"id", Id},
        {"status", static_cast<double>(Status)},   {"total", static_cast<double>(Total)},
        {"current", static_cast<double>(Current)},
    };
}

pdb::Value OpcConnectionT::ToValue() const {
    return pdb::Map{
        {"user", User},
        {"connectionTime", static_cast<double>(ConnectionTime)},
        {"secureMode", static_cast<double>(SecureMode)},
        {"policy", Policy},
    };
}

void ProjectT::send(int type, const pdb::Value& payload) const {
    if (Events) Events->Send(type, payload);
}

void ProjectT::SetState(int state) {
    // The observers hear of the change while State still gives the old value.
    send(event::RunState, pdb::Map{{"state", state}});
    state_.store(state, std::memory_order_release);
}

std::shared_ptr<LongOperationT> ProjectT::LongOperationCreate(int64_t code, int64_t total) {
    auto op = std::make_shared<LongOperationT>();
    op->Code = code;
    op->Total = total;
    std::lock_guard lock(longMX);
    if (!longOperationCodes) longOperationCodes = std::make_unique<decltype(longOperationCodes)::element_type>();
    // Identifiers are short random numbers: one already in the table is drawn again rather
    // than letting the new record push an operation under way out.
    do op->Id = util::GenSUid();
    while (longOperationCodes->contains(op->Id));
    (*longOperationCodes)[op->Id] = op;
    send(event::LongOperation, op->ToValue());
    return op;
}

void ProjectT::LongOperationUpdate(const std::shared_ptr<LongOperationT>& op, bool forced) {
    if (!op) return;
    std::lock_guard lock(longMX);
    op->Status = 1;
    if (!longOperationCodes) longOperationCodes = std::make_unique<decltype(longOperationCodes)::element_type>();
    (*longOperationCodes)[op->Id] = op;
    const int64_t now = UnixSecond ? UnixSecond()
                                   : std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
    if (!forced && now - op->stamp < 1) return;
    op->stamp = now;
    send(event::LongOperation, op->ToValue());
}

void ProjectT::LongOperationRemove(const std::shared_ptr<LongOperationT>& op) {
    if (!op) return;
    std::lock_guard lock(longMX);
    op->Status = 2;
    send(event::LongOperation, op->ToValue());
    if (longOperationCodes) {
        auto it = longOperationCodes->find(op->Id);
        if (it != longOperationCodes->end() && it->second == op) longOperationCodes->erase(it);
    }
}

void ProjectT::LongOperationAdd(const std::shared_ptr<LongOperationT>& op, int64_t total, int64_t current) {
    if (!op) return;
    std::lock_guard lock(longMX);
    op->Total += total;
    op->Current += current;
}

std::shared_ptr<LongOperationT> ProjectT::LongOperation(std::string_view id) const {
    std::lock_guard lock(longMX);
    if (!longOperationCodes) return nullptr;
    auto it = longOperationCodes->find(id);
    return it == longOperationCodes->end() ? nullptr : it->second;
}

std::map<std::string, LongOperationT> ProjectT::LongOperationTable() const {
    std::lock_guard lock(longMX);
    std::map<std::string, LongOperationT> copy;
    if (longOperationCodes) {
        for (const auto& [id, op] : *longOperationCodes) copy.emplace(id, *op);
    }
    return copy;
}

bool ProjectT::LongOperationsMade() const {
    std::lock_guard lock(longMX);
    return longOperationCodes != nullptr;
}

}  // namespace velmora::project
