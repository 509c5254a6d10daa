#pragma once
// The subscription manager as the rest of the server sees it.
#include "platform/error.h"

namespace velmora::ui {

class Subscriptions {
public:
    virtual ~Subscriptions() = default;

    // Closes every subscription and ends the manager's own threads.
    [[nodiscard]] virtual velmora::Error Close() = 0;
    // Starts the manager's own threads (its expiry sweep) for one run of the server; a
    // manager that is still running fails. A manager without threads has nothing to start.
    [[nodiscard]] virtual velmora::Error Run() { return {}; }
};

}  // namespace velmora::ui
