#pragma once
// The session table as the rest of the server sees it.
#include "platform/error.h"

namespace velmora::ui {

class Sessions {
public:
    virtual ~Sessions() = default;

    // Closes every session and ends the table's own threads.
    [[nodiscard]] virtual velmora::Error Close() = 0;
};

}  // namespace velmora::ui
