/*
 * Keeps one shared error value for every refused thread start.
 */
#include "platform/threads.h"

namespace velmora::threads {

const Error& ThreadNotStarted() {
    static const Error e = Error::Text("cannot start a thread");
    return e;
}

}  // namespace velmora::threads
