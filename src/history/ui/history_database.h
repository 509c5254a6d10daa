#pragma once
// The one interface behind which the server keeps the history of its variables. Every
// history back end implements it; the application object holds one and closes it when
// the server stops.
#include "platform/error.h"

namespace velmora::ui {

class HistoryDatabase {
public:
    virtual ~HistoryDatabase() = default;

    // Releases the back end's connections; called once per stop.
    [[nodiscard]] virtual velmora::Error Close() = 0;
};

}  // namespace velmora::ui
