#include "stack/ualog/ualog.h"

#include <memory>
#include <string>

namespace velmora::ualog {

void PrintlnMessage(const line_logger::Logger* logger, const ui::Message* m, uint64_t limit) {
    // In normal operation the trace goes to a discarding logger: one test, nothing built.
    if (!logger || logger->Discards()) return;
    std::shared_ptr<ui::Message> hold;
    for (; m; hold = m->Next(), m = hold.get()) {
        std::string line = ui::MessageString(*m);
        if (limit != 0 && line.size() > limit) line.resize(static_cast<size_t>(limit));
        logger->Println(line);
    }
}

}  // namespace velmora::ualog
