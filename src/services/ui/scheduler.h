#pragma once
// The sampling scheduler: one poll group per sampling interval, shared by every
// subscription of an application.
namespace velmora::ui {

class Scheduler {
public:
    virtual ~Scheduler() = default;
};

}  // namespace velmora::ui
