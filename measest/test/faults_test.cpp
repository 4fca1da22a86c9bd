// Faults that no real component provokes, through the estimator built over
// topic types of the test's own:
// - an estimate run whose publisher cannot make a sample (their type support
//   runs out of samples), in the real application with its state chart: the
//   run logs that the publisher cannot create the topic, posts the error
//   event, and the daemon leaves Operational for the error state;
// - a database cycle that raises the framework's exception (the adapter's
//   writes report their failures instead, so the sample's value read raises
//   here): the cycle logs the lost connection and the activity goes on.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <tessel/context.hpp>
#include <tessel/statemachine.hpp>

#include <gan/app/Application.hpp>
#include <kor/vux/TixFactory.hpp>
#include <kor/vux/TypeSupport.hpp>
#include <kor/vux/rr/da/FakeDataAccess.hpp>
#include <pov/Exception.hpp>
#include <pov/StdEvents.hpp>
#include <qe/testsupport/logCapture.hpp>
#include <qeif/PowerSv.hpp>
#include <qelcsif/PowerMeasurements.hpp>

#include <measest/Estimator.ipp>

namespace qe::measest::test {

// A type support that makes only as many samples as it is given; everything
// else is the real type's.
class RationedSupport : public kor::vux::TypeSupport {
 public:
  RationedSupport(const kor::vux::TypeSupport& real, std::function<std::shared_ptr<void>()> make)
      : real_(real), make_(std::move(make)) {}

  void Allow(int samples) { left_ = samples; }

  const char* name() const override { return real_.name(); }
  const char* libraryName() const override { return real_.libraryName(); }
  std::shared_ptr<void> create() const override {
    if (left_ <= 0) return nullptr;
    --left_;
    return make_();
  }
  std::shared_ptr<void> copy(const void* sample) const override { return real_.copy(sample); }
  bool encode(const void* sample, std::string& out) const override { return real_.encode(sample, out); }
  std::shared_ptr<void> decode(const void* data, std::size_t size) const override { return real_.decode(data, size); }
  const void* ddsDescriptor() const override { return real_.ddsDescriptor(); }
  std::size_t ddsSampleSize() const override { return real_.ddsSampleSize(); }
  void toDds(const void* sample, void* ddsSample) const override { real_.toDds(sample, ddsSample); }
  std::shared_ptr<void> fromDds(const void* ddsSample) const override { return real_.fromDds(ddsSample); }
  std::vector<std::string> fieldNames() const override { return real_.fieldNames(); }
  bool assign(void* sample, std::string_view field, std::string_view text) const override {
    return real_.assign(sample, field, text);
  }
  std::string toText(const void* sample) const override { return real_.toText(sample); }

 private:
  const kor::vux::TypeSupport& real_;
  std::function<std::shared_ptr<void>()> make_;
  mutable int left_ = 0;
};

// The power unit's topics under types of their own, so that their samples
// come from a rationed support.
struct RationedMeasurements : qelcsif::PowerMeasurements {
  std::unique_ptr<RationedMeasurements> clone() const { return std::make_unique<RationedMeasurements>(*this); }
};
struct RationedSv : qeif::PowerSv {};

// A power measurement whose value cannot be read: the read raises as a
// database write of the framework would.
struct UnreadableMeasurements : qelcsif::PowerMeasurements {
  double getValue() const { throw pov::Exception("the value is out of reach"); }
  std::unique_ptr<UnreadableMeasurements> clone() const { return std::make_unique<UnreadableMeasurements>(*this); }
};

}  // namespace qe::measest::test

template <>
struct kor::vux::VuxTypeTraits<qe::measest::test::RationedMeasurements, true> {
  static constexpr const char* name = VuxTypeTraits<qelcsif::PowerMeasurements, true>::name;
  static constexpr const char* libraryName = VuxTypeTraits<qelcsif::PowerMeasurements, true>::libraryName;
  static qe::measest::test::RationedSupport& typeSupport() {
    static qe::measest::test::RationedSupport support(
        VuxTypeTraits<qelcsif::PowerMeasurements, true>::typeSupport(),
        [] { return std::make_shared<qe::measest::test::RationedMeasurements>(); });
    return support;
  }
};

template <>
struct kor::vux::VuxTypeTraits<qe::measest::test::RationedSv, true> {
  static constexpr const char* name = VuxTypeTraits<qeif::PowerSv, true>::name;
  static constexpr const char* libraryName = VuxTypeTraits<qeif::PowerSv, true>::libraryName;
  static qe::measest::test::RationedSupport& typeSupport() {
    static qe::measest::test::RationedSupport support(VuxTypeTraits<qeif::PowerSv, true>::typeSupport(),
                                                      [] { return std::make_shared<qe::measest::test::RationedSv>(); });
    return support;
  }
};

template <>
struct kor::vux::VuxTypeTraits<qe::measest::test::UnreadableMeasurements, true> {
  static constexpr const char* name = VuxTypeTraits<qelcsif::PowerMeasurements, true>::name;
  static constexpr const char* libraryName = VuxTypeTraits<qelcsif::PowerMeasurements, true>::libraryName;
  static const kor::vux::TypeSupport& typeSupport() {
    return VuxTypeTraits<qelcsif::PowerMeasurements, true>::typeSupport();
  }
};

namespace qe::measest {

using UnreadableTopics = Topics<test::UnreadableMeasurements, qeif::PowerSv>;
using RationedMeasTopics = Topics<test::RationedMeasurements, qeif::PowerSv>;
using RationedSvTopics = Topics<qelcsif::PowerMeasurements, test::RationedSv>;

// Both builds are the power unit's.
template <>
const UnitTable& TableOf<RationedMeasTopics>() {
  return TableOf<PowerTopics>();
}
template <>
const UnitTable& TableOf<RationedSvTopics>() {
  return TableOf<PowerTopics>();
}
template <>
const UnitTable& TableOf<UnreadableTopics>() {
  return TableOf<PowerTopics>();
}

namespace test {
namespace {

using namespace std::chrono_literals;

const bool kLogging = [] {
  log4cplus::BasicConfigurator config;
  config.configure();
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
  return true;
}();

std::string Reply(kor::vux::future<std::string> f) {
  for (int i = 0; i < 500 && !f.is_ready(); ++i) std::this_thread::sleep_for(10ms);
  if (!f.is_ready()) return "timeout";
  return f.get();
}

template <class E>
std::string Std(pov::SMAdapter& sm) {
  auto event = std::make_shared<E>();
  auto future = event->GetPayload().GetReplyFuture();
  sm.PostEvent(event);
  return Reply(std::move(future));
}

// Runs the power estimator built over T in the real application until the
// estimate run has failed; the ERROR records of the program logger and the
// state the daemon is in afterwards.
template <class T>
std::pair<std::vector<std::string>, std::string> RunUntilTheEstimateFails() {
  qe::testsupport::LogCapture log("powerest", log4cplus::ERROR_LOG_LEVEL);
  std::string state;
  {
    DataContext<T> dc;
    gan::app::Application app("powerest", dc);
    ActionMgr<T> am(dc);
    std::vector<std::string> args = {"qePowerEst",
                                     "-s", "cfg/req_endpoint=",
                                     "-s", "cfg/pub/endpoint/power_meas=inproc.ps:///measest_rationed_meas",
                                     "-s", "cfg/pub/endpoint/power_sv=inproc.ps:///measest_rationed_sv",
                                     "-s", "cfg/estimate/period_ms=20",
                                     "--rimo", "127.0.0.1:1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_TRUE(app.Init(static_cast<int>(argv.size()), argv.data(), am));
    std::thread runner([&] { app.Run(); });
    EXPECT_EQ(Std<StdEvents::Init>(app), "OK");
    EXPECT_EQ(Std<StdEvents::Enable>(app), "OK");
    for (int i = 0; i < 300 && (state = app.GetState()) != "On/NotOperational/Error"; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Std<StdEvents::Exit>(app), "OK");
    runner.join();
  }
  return {log.Messages(log4cplus::ERROR_LOG_LEVEL), state};
}

class PublisherWithoutSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& factory = kor::vux::TixFactory::getInstance();
    factory.registerVux("opc.ps", factory.loadVux("inproc.da", {}));
    kor::vux::rr::da::fake::clear();
  }
  void TearDown() override {
    kor::vux::rr::da::fake::clear();
    kor::vux::TixFactory::getInstance().unregisterVux("opc.ps");
  }
};

TEST_F(PublisherWithoutSamples, EndsTheRunWithAnErrorNamingTheTopicType) {
  struct Case {
    std::string behaviour;
    std::function<std::pair<std::vector<std::string>, std::string>()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the measurement publisher (the data-access record is the one sample it makes)",
       [] {
         kor::vux::VuxTypeTraits<RationedMeasurements, true>::typeSupport().Allow(1);
         return RunUntilTheEstimateFails<RationedMeasTopics>();
       },
       "Instance publisher cannot create qelcsif::PowerMeasurements topic"},
      {"the state-variable publisher",
       [] {
         kor::vux::VuxTypeTraits<RationedSv, true>::typeSupport().Allow(0);
         return RunUntilTheEstimateFails<RationedSvTopics>();
       },
       "Instance publisher cannot create qeif::PowerSv topic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const auto [errors, state] = c.run();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), c.error);
    // The error event took the daemon out of Operational.
    EXPECT_EQ(state, "On/NotOperational/Error");
  }
}

TEST(DatabaseCycle, AnExceptionOfTheFrameworkIsALostConnectionAndTheActivityGoesOn) {
  DataContext<UnreadableTopics> dc;
  {
    std::vector<std::string> args = {"qePowerEst", "-s", "cfg/updaterimo/period_ms=20", "--rimo", "127.0.0.1:1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_TRUE(dc.GetConfig().ParseOptions(static_cast<int>(argv.size()), argv.data()));
    dc.GetConfig().ApplyCmdLineOptions();
  }
  dc.SetInfo(Stats{0.5}, OpStateVar{}, std::make_shared<UnreadableMeasurements>());
  gan::app::Application app("powerest", dc);
  tessel::StateMachine machine;
  tessel::Context context(machine);
  qe::testsupport::LogCapture log("powerest.ActivityUpdateRimo", log4cplus::DEBUG_LOG_LEVEL);
  ActivityUpdateRimo<UnreadableTopics> activity(ActivityUpdateRimo<UnreadableTopics>::ID, app, dc);
  activity.start(context);
  const std::string lost = "Lost connection with TIX RIMO ... (the value is out of reach)";
  const auto count = [&] {
    std::size_t n = 0;
    for (const std::string& message : log.Messages(log4cplus::DEBUG_LOG_LEVEL)) n += message == lost ? 1 : 0;
    return n;
  };
  // Each cycle meets it again: the first did not end the activity.
  for (int i = 0; i < 500 && count() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(count(), 2u);
  EXPECT_TRUE(activity.IsRunning());
  activity.stop(context);
  EXPECT_FALSE(activity.IsRunning());
  EXPECT_TRUE(log.Messages(log4cplus::ERROR_LOG_LEVEL).empty());
}

}  // namespace
}  // namespace test
}  // namespace qe::measest
