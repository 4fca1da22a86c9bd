#pragma once
// The action manager of a daemon: the framework's standard, application and
// family actions, then the program's own actions (a controller's), and the
// program's worker activities in the order of its list.
//
//   using ActionMgr = gan::frame::ProgramActionMgr<Program, DataContext,
//                                                  ActivityEstimate, ActivityUpdateRimo>;
//
// Each activity class A is built as new A(A::ID, app, dc) and handed to the
// manager, which owns it from then on.
#include <memory>
#include <typeinfo>

#include <gan/app/ActionMgr.hpp>
#include <gan/app/Application.hpp>
#include <gan/frame/ModuleLogger.hpp>

namespace gan::frame {

template <class Program, class DC, class... Activities>
class ProgramActionMgr : public gan::app::ActionMgr {
 public:
  // The entry lines name the daemon's class, `ActionMgr`; a daemon that
  // derives its own writes none of its own for construction and destruction.
  explicit ProgramActionMgr(DC& dc) : m_dataContext(dc) { QE_FRAME_TRACE_AS(Program::Logger(), "ActionMgr"); }
  ~ProgramActionMgr() override {
    QE_FRAME_TRACE_AS(Program::Logger(), "~ActionMgr");
    // The activities' threads use the data context and the application:
    // they end here, before either goes.
    StopActivities();
  }

  // std::bad_cast when the application is not a gan::app::Application.
  void CreateActions(pov::Application& app) override {
    QE_FRAME_TRACE(Program::Logger());
    CreateActionsForStdEvents(app, m_dataContext);
    CreateActionsForAppEvents(app, m_dataContext);
    auto& ganApp = dynamic_cast<gan::app::Application&>(app);
    CreateActionsForGanEvents(ganApp, m_dataContext);
    CreateProgramActions(ganApp);
  }

  // std::bad_cast, before any activity is made, when the application is not
  // a gan::app::Application. An activity whose construction throws is not
  // added (the exception passes on). With its activities the daemon also
  // starts keeping its configuration mirror (ProgramDataContext).
  void CreateActivities(pov::Application& app) override {
    QE_FRAME_TRACE(Program::Logger());
    auto& ganApp = dynamic_cast<gan::app::Application&>(app);
    (AddOne<Activities>(ganApp), ...);
    if constexpr (requires(DC& dc) { dc.KeepMirror(); }) {
      m_dataContext.KeepMirror();
    }
  }

 protected:
  // A controller registers its own actions and guards here.
  virtual void CreateProgramActions(gan::app::Application& /*app*/) {}

  DC& DataContextRef() { return m_dataContext; }

 private:
  template <class A>
  void AddOne(gan::app::Application& app) {
    auto activity = std::make_unique<A>(A::ID, app, m_dataContext);
    AddActivity(activity.release());
  }

  DC& m_dataContext;
};

}  // namespace gan::frame
