#pragma once
// The subscription manager as the rest of the server sees it.
#include "platform/error.h"

namespace velmora::ui {

class Subscriptions {
public:
    virtual ~Subscriptions() = default;

    // Closes every subscription and ends the manager's own threads.
    [[nodiscard]] virtual velmora::Error Close() = 0;
};

}  // namespace velmora::ui
