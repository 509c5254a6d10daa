#pragma once
// The one way the program starts a thread. A std::jthread constructor throws
// std::system_error when the system has no thread to give (its limit of threads, no
// memory for a stack), and a throw that leaves a server's thread ends the process; every
// thread is therefore started here, and a refusal is an Error its caller answers.
#include <expected>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.h"

namespace velmora::threads {

// The sentinel of a thread the system refused to start: "cannot start a thread".
const Error& ThreadNotStarted();

// Starts `fn` on a new std::jthread, or gives ThreadNotStarted when the system refuses
// one; `fn` is then not run.
template <class Fn>
std::expected<std::jthread, Error> StartThread(Fn&& fn) {
    try {
        return std::jthread(std::forward<Fn>(fn));
    } catch (const std::system_error&) {
        return std::unexpected(ThreadNotStarted());
    }
}

}  // namespace velmora::threads
