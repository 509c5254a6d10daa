#include "stack/ui/service.h"

#include <algorithm>

namespace velmora::ui {

Buffer::Buffer(size_t size) : bytes_(std::make_shared<Bytes>()) { bytes_->Size = size; }

Buffer Buffer::Copy() const {
    Buffer b;
    if (!bytes_) return b;
    b = Buffer(bytes_->Size);
    if (bytes_->Block.Empty()) return b;  // all zero: the copy maps its own when used
    const std::span<uint8_t> from = Span(), to = b.Span();
    if (to.size() == from.size()) std::copy(from.begin(), from.end(), to.begin());
    return b;
}

Context::~Context() {
    RequestStop();
    Join();
}

velmora::Error Context::Err() const {
    if (!Stopped()) return {};
    return velmora::Error::Text("context canceled");
}

std::expected<void, velmora::Error> Context::Go(std::function<void()> fn) {
    std::vector<std::jthread> ended;
    {
        std::lock_guard lock(mu_);
        for (uint64_t id : done_) {
            auto node = threads_.extract(id);
            if (!node.empty()) ended.push_back(std::move(node.mapped()));
        }
        done_.clear();
        const uint64_t id = nextId_;
        // The thread reports itself under mu_, so it cannot do so before it is filed.
        auto t = StartThread([this, id, fn = std::move(fn)] {
            fn();
            Finished(id);
        });
        if (!t) return std::unexpected(t.error());
        ++nextId_;
        ++running_;
        threads_.emplace(id, std::move(*t));
    }
    // `ended` joins here, outside the lock: those threads are past their last use of it.
    return {};
}

void Context::Finished(uint64_t id) {
    // An ended thread keeps its stack until it is joined: each ending thread joins those
    // that ended before it, so that after a burst of connections only the last one's is
    // left, not a stack per connection until the next thread starts.
    std::vector<std::jthread> ended;
    {
        std::lock_guard lock(mu_);
        for (uint64_t d : done_) {
            auto node = threads_.extract(d);
            if (!node.empty()) ended.push_back(std::move(node.mapped()));
        }
        done_.clear();
        done_.push_back(id);
        --running_;
    }
    // Each of them reported before this one did, and has nothing left to wait for: no
    // two threads can wait for each other here.
    ended.clear();
}

void Context::Join() {
    for (;;) {
        std::map<uint64_t, std::jthread> all;
        {
            std::lock_guard lock(mu_);
            if (threads_.empty()) return;
            all.swap(threads_);
            // Ids of threads taken here are dropped when they report; extract ignores them.
        }
        all.clear();  // joins
    }
}

size_t Context::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

std::shared_ptr<Service> Chain(const Services& stages) {
    if (stages.empty()) return nullptr;
    for (size_t i = stages.size() - 1; i >= 1; --i) {
        if (stages[i - 1]) stages[i - 1]->SetNextServices({stages[i]});
    }
    return stages.front();
}

void Append(const std::shared_ptr<Service>& first, Services next) {
    Last(first)->SetNextServices(std::move(next));
}

std::shared_ptr<Service> Last(std::shared_ptr<Service> s) {
    for (;;) {
        Services next = s->NextServices();
        if (next.empty() || !next.front()) return s;
        s = std::move(next.front());
    }
}

}  // namespace velmora::ui
