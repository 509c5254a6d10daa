#pragma once
// Processing stages: the server does all of its work by running trees of small stages. A
// stage does one thing (set a limit, accept connections, read one message, write one
// reply, log a line) and then runs its next stage or stages with the same arguments, or
// with the one argument it supplies. The server assembly links the trees once; the project
// runs the root once per start.
//
// The contract every stage keeps:
//   - a stage whose own work fails returns its error and runs nothing further;
//   - a stage that ran its next stage returns that stage's error unchanged
//     (only the error-handling stages differ), so the first error ends the rest of a chain
//     and travels back to the root of its branch;
//   - a branch started on a thread of its own begins with an error-logging stage, since
//     nobody else sees what it returns;
//   - a stage keeps no per-run state in its object: one stage object serves every
//     connection's thread at once; what belongs to one run travels in the arguments.
//
// Building and running a tree:
//
//     auto root = ui::Chain({logger, app, hdInit, hdOpen, subscriptionsRun, endpoints});
//     ui::Context run;                    // the run's stop signal and its threads
//     ui::RunResult r = root->Run(run, {}, nullptr, nullptr, nullptr, nullptr);
//     ...
//     run.RequestStop();                  // then close what the threads block on
//     run.Join();                         // every thread a stage started has ended
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace velmora::ui {

class Application;
class Endpoint;
class Message;
class SecureChannel;

// A byte buffer that stages and threads hand on to each other; the bytes live as long as
// the last copy of the handle. Copying the handle shares the bytes; Copy duplicates them.
// The memory is mapped by the first Span() and may be given back with Release while the
// buffer is not in use (a connection that idles), so a buffer costs only the pages its
// messages touched, and only while it serves them. The handles of one buffer are used by
// one thread at a time.
class Buffer {
public:
    Buffer() = default;
    // `size` zero bytes.
    explicit Buffer(size_t size);

    std::span<uint8_t> Span() const { return bytes_ ? bytes_->Span() : std::span<uint8_t>(); }
    size_t Size() const { return bytes_ ? bytes_->Size : 0; }
    bool Empty() const { return Size() == 0; }
    // New bytes of the same length holding a copy of these.
    Buffer Copy() const;
    // Whether both handles share their bytes.
    bool SameBytes(const Buffer& o) const { return bytes_ == o.bytes_; }
    // Gives the memory of the bytes back; the next Span() maps zero bytes of the same
    // length again. No span taken before may be used after.
    void Release() const {
        if (bytes_) bytes_->Block = memory::PageBlock();
    }

private:
    struct Bytes {
        size_t Size = 0;
        memory::PageBlock Block;
        std::span<uint8_t> Span() {
            // No memory to be had: an empty span, which every reader and writer refuses as
            // too short.
            if (Block.Empty()) Block = memory::PageBlock(Size);
            return {Block.Data(), Block.Size()};
        }
    };
    std::shared_ptr<Bytes> bytes_;
};

// The run of a tree: the signal that stops it and the threads that its stages start. The
// threads belong to the context, which joins them: Join after RequestStop (and after
// closing whatever the threads block on) leaves no thread of the run behind, and the
// destructor does the same.
class Context {
public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    // Requests stop and joins every thread.
    ~Context();

    std::stop_token StopToken() const { return stop_.get_token(); }
    bool Stopped() const { return stop_.stop_requested(); }
    void RequestStop() { stop_.request_stop(); }
    // The error of a stopped run ("context canceled"); success while it runs.
    velmora::Error Err() const;

    // Runs `fn` on a new thread that belongs to this run. Threads that have ended are
    // released here and by the next thread to end, so a long run with many short threads
    // does not pile them (and their stacks) up. When
    // the system refuses a thread (its limit of threads, no memory for a stack), `fn` is
    // not run and the error is ThreadNotStarted.
    std::expected<void, velmora::Error> Go(std::function<void()> fn);
    // Waits until every thread of the run has ended, also those started meanwhile.
    void Join();
    // Threads started and not yet ended.
    size_t Running() const;

private:
    void Finished(uint64_t id);

    std::stop_source stop_;
    // Guards threads_, done_, nextId_ and running_; never held while joining a thread,
    // since an ending thread takes it to report itself.
    mutable std::mutex mu_;
    std::map<uint64_t, std::jthread> threads_;
    std::vector<uint64_t> done_;  // ended (or about to), not yet joined
    uint64_t nextId_ = 0;
    size_t running_ = 0;
};

// Threads start through the platform's one starter; its names are the stack's too.
using threads::StartThread;
using threads::ThreadNotStarted;

// What a stage's Run gives: the error.
struct [[nodiscard]] RunResult {
    velmora::Error Err;
};

class Service;
// A list of stages; an element may be empty.
using Services = std::vector<std::shared_ptr<Service>>;

class Service {
public:
    virtual ~Service() = default;

    // The stages this stage runs next, in order; an element may be empty.
    virtual Services NextServices() const = 0;
    // Does the stage's work and runs its next stages. Called by many threads at once.
    //   buf: the connection's buffer; empty above the stage that makes it.
    //   m, ch, ep, app: the message in hand, the connection's channel, the endpoint of the
    //   branch, the application; each absent (nullptr) above the stage that supplies it.
    virtual RunResult Run(Context& ctx, const Buffer& buf, const std::shared_ptr<Message>& m,
                          const std::shared_ptr<SecureChannel>& ch, const std::shared_ptr<Endpoint>& ep,
                          const std::shared_ptr<Application>& app) = 0;
    // Replaces the next stages; each stage type decides how many it keeps. Only during
    // assembly, before any Run.
    virtual void SetNextServices(Services next) = 0;
};

// Links each stage of the list to the one behind it and gives the first (empty for an
// empty list). An empty element is skipped as a predecessor: the stage before it gets an
// empty next stage.
std::shared_ptr<Service> Chain(const Services& stages);
// Sets `next` as the next stages of the last stage of the chain that begins at `first`.
void Append(const std::shared_ptr<Service>& first, Services next);
// The last stage of the chain that begins at `s` (which must be set), following only the
// first next stage of each.
std::shared_ptr<Service> Last(std::shared_ptr<Service> s);

}  // namespace velmora::ui
