#pragma once
// Waits for a condition that another thread makes true: polls it every 5 ms until it
// holds or `limit` has passed on the steady clock. False when it never held.
#include <chrono>
#include <thread>

namespace velmora::testing {

template <class Pred>
bool Await(Pred p, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace velmora::testing
