#pragma once
// The family layer's live-value database interface. SetConfig(gan::app::Config)
// is the configuration mirror: this share writes the framework's shared keys
// that the program registers (as texts, under the prefix); a program
// overrides it, calls this one first and writes its own keys after.
#include <string>

#include <pov/RimoInterface.hpp>

namespace gan::app {

class Config;

class RimoInterface : public pov::RimoInterface {
 public:
  explicit RimoInterface(const std::string& prefix);
  ~RimoInterface() override;

  using pov::RimoInterface::SetConfig;
  virtual void SetConfig(const gan::app::Config& config);
};

}  // namespace gan::app
