/*
 * Passes reply messages between threads and holds the chunks of unfinished messages, charging
 * their size to a budget that pools can share. In a hand-over the sender blocks in Put until Take
 * empties the slot, so a true result means the message was received. A chunk is charged before it
 * is stored under its request id. GetChunk joins the bodies but leaves them stored, so the charge
 * stays until DeleteChunk, Clear or the destructor gives it back.
 */
#include "stack/ui/secure_channel.h"

#include <string>
#include <typeinfo>

#include "platform/memory.h"
#include "types/status_code/status_codes.h"

#include <cstring>

namespace velmora::ui {

// ---- reply queues ----

bool ReplyQueue::Put(std::shared_ptr<Message> m, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // One hand-over at a time: wait for a previous one to be taken.
    if (!cv_.wait(lock, stop, [&] { return closed_ || !slot_; })) return false;
    if (closed_) return false;
    slot_ = std::move(m);
    taken_ = false;
    cv_.notify_all();
    // A stop or a close can arrive just after the message was taken, so taken_ decides the result,
    // even on a closed queue.
    if (!cv_.wait(lock, stop, [&] { return closed_ || taken_; }) || !taken_) {
        // Withdraws the message, so that a later Take cannot deliver one whose sender was told it
        // failed.
        slot_.reset();
        return false;
    }
    return true;
}

std::shared_ptr<Message> ReplyQueue::Take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || (slot_ && !taken_); })) return nullptr;
    // A message still in the slot when the queue closes is returned all the same; null means there
    // was none.
    if (!slot_ || taken_) return nullptr;
    auto m = std::move(slot_);
    slot_.reset();
    taken_ = true;
    cv_.notify_all();
    return m;
}

void ReplyQueue::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

// ---- chunk store ----

size_t ChunkerPool::BodySize(const Message& m) {
    const auto* c = ExactCast<Chunk>(m.Body());
    return c ? c->Bytes().size() : 0;
}

bool ChunkBudget::Take(size_t n) {
    size_t held = held_.load(std::memory_order_relaxed);
    for (;;) {
        const size_t limit = limit_.load(std::memory_order_relaxed);
        // Compared by subtraction because held + n could overflow. held > limit comes first, since
        // Force or a lowered limit can leave more held than allowed and limit - held would wrap.
        // With limit 1000 and held 900, n = 100 fits and 101 is refused.
        if (limit != 0 && (held > limit || n > limit - held)) return false;
        if (held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) return true;
    }
}

const std::shared_ptr<ChunkBudget>& SharedChunkBudget() {
    static const auto budget = std::make_shared<ChunkBudget>(DefaultChunkBudget);
    return budget;
}

ChunkerPool::~ChunkerPool() { budget_->Give(Charge(bytes_.load(), stored_.load())); }

void ChunkerPool::Store(std::shared_ptr<Message> m, size_t n) {
    std::lock_guard lock(mu_);
    chunks_[m->RequestId()].push_back(std::move(m));
    // A separate load and store loses no update because writers hold mu_; the atomics serve
    // readers that skip the lock.
    bytes_.store(bytes_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    stored_.store(stored_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ChunkerPool::AppendChunk(std::shared_ptr<Message> m) {
    if (!m) return;
    const size_t n = BodySize(*m);
    budget_->Force(Charge(n, 1));
    Store(std::move(m), n);
}

bool ChunkerPool::TryAppendChunk(std::shared_ptr<Message> m) {
    if (!m) return true;
    const size_t n = BodySize(*m);
    if (!budget_->Take(Charge(n, 1))) return false;
    Store(std::move(m), n);
    return true;
}

void ChunkerPool::DeleteChunk(uint32_t requestId) {
    if (stored_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mu_);
    auto it = chunks_.find(requestId);
    if (it == chunks_.end()) return;
    size_t n = 0;
    for (const auto& m : it->second) n += BodySize(*m);
    bytes_.store(bytes_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    stored_.store(stored_.load(std::memory_order_relaxed) - it->second.size(), std::memory_order_relaxed);
    budget_->Give(Charge(n, it->second.size()));
    chunks_.erase(it);
}

opc::Bytes ChunkerPool::GetChunk(uint32_t requestId, std::span<const uint8_t> final) {
    std::vector<std::shared_ptr<Message>> chain;
    {
        // Copies only the pointers, so the joining runs without the lock and a concurrent
        // DeleteChunk cannot free bodies being read.
        std::lock_guard lock(mu_);
        auto it = chunks_.find(requestId);
        if (it != chunks_.end()) chain = it->second;
    }
    size_t total = final.size();
    for (const auto& m : chain) total += BodySize(*m);
    opc::Bytes out;
    out.reserve(total);
    // Only chunk bodies join; a stored message of another kind adds nothing.
    for (const auto& m : chain)
        if (const auto* c = ExactCast<Chunk>(m->Body())) out.insert(out.end(), c->Bytes().begin(), c->Bytes().end());
    out.insert(out.end(), final.begin(), final.end());
    return out;
}

size_t ChunkerPool::Count(uint32_t requestId) const {
    if (stored_.load(std::memory_order_relaxed) == 0) return 0;
    std::lock_guard lock(mu_);
    auto it = chunks_.find(requestId);
    return it == chunks_.end() ? 0 : it->second.size();
}

size_t ChunkerPool::Bytes() const { return bytes_.load(std::memory_order_relaxed); }

void ChunkerPool::Clear() {
    std::lock_guard lock(mu_);
    const size_t charged = Charge(bytes_.load(std::memory_order_relaxed), stored_.load(std::memory_order_relaxed));
    budget_->Give(charged);
    // Dropped unfinished, by a refusal or the channel's end: counted toward giving the
    // heaps' free pages back.
    if (charged != 0) memory::Connections().Freed(charged);
    chunks_.clear();
    // Zeroed along with the map, or the destructor would give the same charge back a second time.
    bytes_.store(0, std::memory_order_relaxed);
    stored_.store(0, std::memory_order_relaxed);
}

void ChunkerPool::KeepSpare(std::shared_ptr<Message>&& m) {
    // A count of one is this reader's own: no other thread holds the message, and none can
    // come to (nothing keeps a weak reference to a request).
    if (!m || m.use_count() != 1 || typeid(*m) != typeid(MSG)) return;
    if (!static_cast<const MSG&>(*m).Spare()) return;
    // The caller's pointer is emptied only here; a refused message stays with the caller.
    spare_ = std::static_pointer_cast<MSG>(std::move(m));
}

velmora::Error ChunkerPool::AcceptSequenceNumber(uint32_t n) {
    // After 7 only 8 passes; after 4294966271 either 4294966272 or any of 0 to 1023 does. A
    // refused number leaves lastSequence_ as it was.
    const bool next = !sequenced_ || n == lastSequence_ + 1u ||
                      (lastSequence_ >= 4294966271u && n < 1024u);
    if (!next) return velmora::Error::Wrap("sequence number " + std::to_string(n) + ": ",
                                           status_code::BadSequenceNumberInvalid.ToError());
    sequenced_ = true;
    lastSequence_ = n;
    return {};
}

}  // namespace velmora::ui
