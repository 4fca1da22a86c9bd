#pragma once
// The family layer's worker activity: a configurable activity on its own
// thread. A program's activity defines Run, Initialize and Configure.
#include <string>

#include <pov/Activity.hpp>

namespace gan::app {

class Activity : public pov::ConfigurablePthreadActivity {
 public:
  // cpu and priority: -1 leaves them as they are.
  Activity(const std::string& id, int cpu, int priority) : pov::ConfigurablePthreadActivity(id, cpu, priority) {}
  ~Activity() override = default;
};

}  // namespace gan::app
