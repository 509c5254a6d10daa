#pragma once
// What a secure channel keeps of the session its last request named.
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::ui {

class Session;

// The session the channel's last request named, the token's text it was found under and
// the table it was found in (by the table's number, which no other table of the process
// has, even one made later at the same address), with that table's count of removals
// then: the next request
// with the same token finds the session here, without the table's lock and hash, as long
// as no session has left the table since. Only the channel's request loop uses it.
struct SessionMemo {
    uint64_t Table = 0;  // none
    std::string Token;
    std::weak_ptr<Session> Found;
    uint64_t Removals = 0;
};

}  // namespace velmora::ui
