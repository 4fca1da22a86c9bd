#pragma once
// Events of the state-chart engine.

#include <any>
#include <string>

namespace tessel {

// An event has a name, which transitions match exactly, and an optional payload.
// Frameworks derive their own event classes from it and find them again with a
// dynamic cast of Context::getLastEvent().
class Event {
public:
    explicit Event(std::string name, std::any payload = {});
    virtual ~Event();

    Event(const Event&) = default;
    Event& operator=(const Event&) = default;

    const std::string& getName() const noexcept { return name_; }
    const std::any& getPayload() const noexcept { return payload_; }

private:
    std::string name_;
    std::any payload_;
};

} // namespace tessel
