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

private:
    std::string id_;
};

} // namespace tessel
