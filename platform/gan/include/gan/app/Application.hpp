#pragma once
// The family layer's application: the framework's application, named after
// the program's module, started with the family's checks.
#include <string>

#include <pov/Application.hpp>

namespace gan::app {

class ActionMgr;
class DataContext;

class Application : public pov::Application {
 public:
  Application(const std::string& modName, gan::app::DataContext& dc);
  ~Application() override;

  // pov::Application::Init with the family's keys validated. False only for
  // help and version; every real failure throws.
  bool Init(int argc, char** argv, gan::app::ActionMgr& actionMgr);

  gan::app::DataContext& GetGanDataContext() const { return m_ganDataContext; }

 private:
  gan::app::DataContext& m_ganDataContext;
};

}  // namespace gan::app
