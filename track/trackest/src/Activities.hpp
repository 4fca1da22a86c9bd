#pragma once
// The track estimator's two worker activities and its action manager.
#include <memory>
#include <string>

#include <QE_GAN_Interface.h>
#include <gan/frame/ProgramActionMgr.hpp>
#include <gan/frame/WorkerActivity.hpp>

#include "AxisStatusSubscriber.hpp"
#include "Program.hpp"
#include "StateEstimation.hpp"

namespace qeif {
class TrackSv;
}

namespace qe::trackest {

class TrackSvPublisher;

// Once per period: reads the axis status of both axes from "AzAlt_Stat",
// decides the track state, publishes the track state variable and hands the
// results to the data context.
class ActivityEstimate : public gan::frame::WorkerActivity<Program, DataContext> {
 public:
  static inline const std::string ID = "ActivityEstimate";

  ActivityEstimate(const std::string& id, gan::app::Application& app, DataContext& data);
  ~ActivityEstimate() override;

  // Maps the segment and initialises the subscriber side of its buffer.
  bool Subscribe(const std::string& segment);
  // Copies the latest telegram into the activity's own copy.
  bool ReadFieldBus();
  // Takes the subscriber side down and closes the segment.
  void Unsubscribe();
  // One axis record as one line (TRACE).
  std::string Print(const std::string& label, const s_Axis_Status_Measurement& axis);

 protected:
  std::string ThreadName() const override { return "Estimate"; }
  std::string PeriodKey() const override { return KEY_CONFIG_ESTIMATE_PERIOD_MS; }
  bool SetUp() override;
  void Cycle() override;
  void Release() override;
  bool HandlesVuxExceptions() const override { return true; }
  // The end of a run is logged before the subscription and the publisher go.
  bool LogsEndBeforeRelease() const override { return true; }

 private:
  // One INFO line on the module logger when the track state changes, with
  // the failed read for NotOperational::Error.
  void NoteTrackState(const std::string& state);

  AzAlt_Status_Measurement m_telegram{};  // the last telegram read successfully
  AxisStatusSubscriber m_subscriber;      // the segment handle and its base address
  std::unique_ptr<TrackSvPublisher> m_publisher;
  std::unique_ptr<StateEstimation> m_estimation;
  std::string m_subscribeFailure;  // why the last Subscribe failed
  std::string m_readFailure;       // why the last ReadFieldBus failed
  // The last read failed: the next failure's line goes on the spell of the
  // first, which began it (written every time).
  bool m_readFailing = false;
  std::string m_trackState;        // the last decision of this run (empty before the first)
};

// Once per period: mirrors the latest estimate results into the live-value
// database below "cfg/rimo_uri_prefix" + "cfg/modname" + "/".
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
  void Release() override;

 private:
  std::unique_ptr<RimoInterface> m_rimo;  // this run's, with the monitoring prefix
  TrackSv m_trackSv;
  gan::app::Stats m_stats;
  AzAlt_Status_Measurement m_telegram{};
};

using ActionMgr = gan::frame::ProgramActionMgr<Program, DataContext, ActivityEstimate, ActivityUpdateRimo>;

}  // namespace qe::trackest
