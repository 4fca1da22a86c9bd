#pragma once
// Activities: work that runs while a state is active. The engine calls start
// when the state is entered (after its onentry actions) and stop when it is
// left (before its onexit actions). How the work runs (threads) is up to the
// implementation.

#include <string>

namespace tessel {

class Context;

class Activity {
public:
    explicit Activity(std::string id);
    virtual ~Activity();

    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    const std::string& getId() const noexcept { return id_; }

    virtual void start(Context& ctx) = 0;
    virtual void stop(Context& ctx) = 0;
    // Asks the work to end without waiting for it; stop follows. When a
    // state is left, the engine asks every activity of it before it stops
    // the first, so that they wind down together, not one after the other.
    virtual void requestStop(Context& /*ctx*/) {}

private:
    std::string id_;
};

} // namespace tessel
