#pragma once
// The event bus: the project and the web client API's handlers push events through it to
// every connected browser client.
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "store/pdb/value.h"

namespace velmora::event {

// Event types as the browser client knows them (5 is not used).
inline constexpr int Inserted = 0;      // payload: the documents inserted
inline constexpr int Deleted = 1;       // payload: the documents deleted
inline constexpr int Updated = 2;       // payload: the documents updated
inline constexpr int LibKeyAdded = 3;   // payload: the library key added
inline constexpr int LibKeyRemoved = 4; // payload: the library key withdrawn again
inline constexpr int RunState = 6;      // payload: {"state": 0, 1 or 2}
inline constexpr int LongOperation = 7; // payload: the progress record

// One event as the browser client receives it: {"type": Type, "event": Event}.
struct EventT {
    int Type = 0;
    pdb::Value Event;
};

// Observers receive the event type and the payload in the raising thread. An observer
// keeps its own failures (a socket it cannot write) to itself.
using Observer = std::function<void(int type, const pdb::Value& payload)>;

class EventSystemT {
public:
    // The highest key handed out; the key after it is 0.
    static constexpr int MaxKey = 2147483646;

    // Stores the observer under a fresh key and returns the key. Keys count up and wrap to
    // 0 after MaxKey; a key still in use is skipped, so a long-lived observer is never
    // replaced by a newcomer.
    int Attach(Observer observer);
    // Removes the observer under `key`; an unknown key is no error.
    void Detach(int key);
    // Calls every attached observer, one after another, in this thread, and returns when
    // all have returned. The table is copied under the lock and the observers are called
    // outside it, so an observer may attach, detach or send; one detached meanwhile may
    // still receive this event.
    void Send(int type, const pdb::Value& payload);

private:
    // Lets the tests reach the wrap without two thousand million attachments.
    friend struct EventSystemTestPeer;
    using Table = std::map<int, std::shared_ptr<const Observer>>;
    // Guards table_ and count_. A leaf lock: never held while an observer runs.
    std::mutex mu_;
    // Replaced, never changed in place, so a sender's copy is one reference.
    std::shared_ptr<const Table> table_ = std::make_shared<const Table>();
    int count_ = 0;
};

}  // namespace velmora::event
