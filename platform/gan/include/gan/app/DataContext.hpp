#pragma once
// The family layer's data context: a program's data context derives from it
// and gives its configuration and live-value database interface.
#include <pov/DataContext.hpp>

#include <gan/app/Config.hpp>
#include <gan/app/RimoInterface.hpp>

namespace gan::app {

class DataContext : public pov::DataContext {
 public:
  DataContext() = default;
  ~DataContext() override = default;

  gan::app::Config& GetConfig() override = 0;
  gan::app::RimoInterface& GetRimoInterface() override = 0;
};

}  // namespace gan::app
