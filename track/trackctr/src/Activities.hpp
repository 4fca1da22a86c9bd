#pragma once
// The track controller's two worker activities, its action group and its
// action manager.
#include <memory>
#include <string>
#include <vector>

#include <gan/app/ActionGroup.hpp>
#include <gan/app/Application.hpp>
#include <gan/frame/ProgramActionMgr.hpp>
#include <gan/frame/WorkerActivity.hpp>

#include "Program.hpp"

namespace tessel {
class Context;
}

namespace qe::trackctr {

// The control loop: on a grid of the TAI clock, one period apart, computes
// the alt/az of the current target for two periods ahead, writes the
// two-point axis command telegram into "AzAlt_Cmd", publishes the track
// target and stores the local sidereal time. Paced by the grid instead of a
// relative sleep; its release says how it ended ("Activity DoControl
// ended."), after a last telegram without the command flags.
class ActivityDoControl : public gan::frame::WorkerActivity<Program, DataContext> {
 public:
  static inline const std::string ID = "ActivityDoControl";

  ActivityDoControl(const std::string& id, gan::app::Application& app, DataContext& data);
  ~ActivityDoControl() override;

 protected:
  std::string ThreadName() const override { return "DoControl"; }
  std::string PeriodKey() const override { return KEY_CONFIG_CONTROL_PERIOD_MS; }
  bool SetUp() override;
  // Waits for the cycle's tick on the TAI grid.
  void Pause(int periodMs) override;
  void Cycle() override;
  void Release() override;
  bool HandlesVuxExceptions() const override { return true; }
  bool TracesEachCycle() const override { return false; }
  bool LogsTermination() const override { return false; }

 private:
  // What one run of the loop holds, from its set-up to its release.
  struct Loop;
  std::unique_ptr<Loop> m_loop;
};

// Once per "cfg/updaterimo/period_ms": mirrors the pointing state into the
// live-value database below "cfg/rimo_uri_prefix" + "cfg/modname" + "/".
class ActivityUpdateRimo : public gan::frame::WorkerActivity<Program, DataContext> {
 public:
  static inline const std::string ID = "ActivityUpdateRimo";

  ActivityUpdateRimo(const std::string& id, gan::app::Application& app, DataContext& data);
  ~ActivityUpdateRimo() override;

 protected:
  std::string ThreadName() const override { return "UpdateRimo"; }
  std::string PeriodKey() const override { return KEY_CONFIG_UPDATERIMO_PERIOD_MS; }
  bool SetUp() override;
  void Cycle() override;
  void Release() override { m_rimo.reset(); }
  bool TracesEachCycle() const override { return false; }

 private:
  // One cycle's reads of the data context and writes through m_rimo.
  void WriteOnce();

  // This run's interface, with the monitoring prefix.
  std::unique_ptr<RimoInterface> m_rimo;
};

// The actions of the track commands and the preset guard. The actions run on
// the state machine's thread; each request action stores what its command
// sets in the data context and then replies "OK".
class ActionsControl : public gan::app::ActionGroup {
 public:
  ActionsControl(gan::app::Application& app, DataContext& data);
  ~ActionsControl() override;

  void Initialize() override;
  void Configure(const std::vector<std::string>& args) override;

  void IdleEntry(tessel::Context* ctx);
  void UpdateTrackSv(tessel::Context* ctx);
  void Preset(tessel::Context* ctx);
  void SkyOffset(tessel::Context* ctx);
  void VelocityOffset(tessel::Context* ctx);
  void SetTargetAltAz(tessel::Context* ctx);
  void SetPointingPosition(tessel::Context* ctx);
  void SetPointingOffset(tessel::Context* ctx);
  void SetObservingWavelength(tessel::Context* ctx);
  void Stop(tessel::Context* ctx);

  // Whether a preset target (its alt/az now, within the tracking limits) or a
  // fixed alt/az target (within the absolute limits) is acceptable, and the
  // clock reference is healthy. Any other event: the health alone.
  bool PresetOkGuard(tessel::Context* ctx);

 private:
  gan::app::Application& m_app;
  DataContext& m_data;
};

class ActionMgr : public gan::frame::ProgramActionMgr<Program, DataContext, ActivityDoControl, ActivityUpdateRimo> {
 public:
  explicit ActionMgr(DataContext& data);
  ~ActionMgr() override;

 protected:
  // "ActionsControl": the ten actions, then the guard.
  void CreateProgramActions(gan::app::Application& app) override;
};

}  // namespace qe::trackctr
