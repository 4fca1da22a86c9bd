#pragma once
// The family layer's configuration: the framework's store, named after the
// program's module logger. Each program derives its own configuration from
// it and registers its parameters in its constructor.
#include <string>

#include <pov/Config.hpp>

namespace gan::app {

class Config : public pov::Config {
 public:
  // `loggerName` is the program's module logger name (its module name).
  explicit Config(const std::string& loggerName);
  ~Config() override;
};

}  // namespace gan::app
