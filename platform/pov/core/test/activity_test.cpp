// Activities on the framework's real state machine: started on entry,
// stopped (flag, then join) on exit, started again after a failure, and
// stopped by their manager; the state-machine adapter's refusal paths.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <tessel/statemachine.hpp>

#include <pov/ActionMgr.hpp>
#include <pov/Activity.hpp>
#include <pov/DataContext.hpp>
#include <pov/SMAdapter.hpp>

namespace {

using namespace std::chrono_literals;

// Counts its starts and cycles, polls the stop request on each 1 ms cycle, and throws once when
// failNext is set, so tests can see each run begin and end.
class Worker : public pov::ConfigurablePthreadActivity {
 public:
  Worker(const std::string& id, int cpu, int priority) : pov::ConfigurablePthreadActivity(id, cpu, priority) {}
  // Stops the thread before the members that Run uses are destroyed.
  ~Worker() override { StopAndJoin(); }
  void Run() override {
    SetName("Worker");
    starts.fetch_add(1);
    running = true;
    while (!IsStopRequested()) {
      if (failNext.exchange(false)) {
        // Cleared before the throw, because the exception skips the clearing after the loop.
        running = false;
        throw std::runtime_error("worker failed");
      }
      cycles.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
    running = false;
  }
  void Initialize() override {}
  void Configure(const std::vector<std::string>&) override {}

  std::atomic<int> starts{0};
  std::atomic<long> cycles{0};
  std::atomic<bool> running{false};
  std::atomic<bool> failNext{false};
};

// Polls condition each millisecond for up to five seconds; returns false on timeout, which the
// tests turn into a failed assertion.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Chart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Off goes to Running on "On" and back on "Off"; Running invokes the activity with id
    // "Worker".
    machine.loadFromString(R"(<scxml initial="Off"><state id="Off">
        <transition event="On" target="Running"/></state>
      <state id="Running"><invoke id="Worker"/><transition event="Off" target="Off"/></state></scxml>)");
  }
  void Post(const std::string& name) {
    machine.postEvent(std::make_shared<tessel::Event>(name));
    // Handles the event on this thread before returning, so the entry or exit, with its start or
    // stop, is done when Post returns.
    machine.processPending();
  }
  tessel::StateMachine machine;
};

TEST_F(Chart, StartedOnEntryStoppedOnExitAndAgainAfterAFailure) {
  auto worker = std::make_shared<Worker>("Worker", -1, -1);
  machine.addActivity(worker);
  machine.start();
  // The initial state Off invokes nothing.
  EXPECT_EQ(worker->starts.load(), 0);

  Post("On");
  ASSERT_TRUE(WaitFor([&] { return worker->cycles.load() > 2; }));
  EXPECT_TRUE(worker->IsRunning());
  Post("Off");
  // stop joins: nothing runs once the state is left.
  EXPECT_FALSE(worker->running.load());
  EXPECT_FALSE(worker->IsRunning());
  const long cycles = worker->cycles.load();
  // Twenty milliseconds would cover many 1 ms cycles if any thread still ran.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(worker->cycles.load(), cycles);

  // A run that ended on its own (a failure) is started again on the next entry.
  Post("On");
  ASSERT_TRUE(WaitFor([&] { return worker->starts.load() == 2 && worker->running.load(); }));
  // Run throws on its next cycle; ThreadBody logs it and clears IsRunning while the state stays
  // Running.
  worker->failNext = true;
  ASSERT_TRUE(WaitFor([&] { return !worker->IsRunning(); }));
  // Leaving and entering again gives a third start on a new thread.
  Post("Off");
  Post("On");
  ASSERT_TRUE(WaitFor([&] { return worker->starts.load() == 3 && worker->running.load(); }));
  machine.shutdown();
  EXPECT_FALSE(worker->IsRunning());
}

TEST_F(Chart, PinnedAndPrioritisedActivityRunsWhateverTheSystemAllows) {
  // A real-time priority the system may refuse: the activity runs anyway.
  auto worker = std::make_shared<Worker>("Worker", 0, 10);
  machine.addActivity(worker);
  machine.start();
  Post("On");
  // EXPECT rather than ASSERT, so that shutdown still runs and joins the thread after a timeout.
  EXPECT_TRUE(WaitFor([&] { return worker->cycles.load() > 2; }));
  machine.shutdown();
  EXPECT_FALSE(worker->IsRunning());
}

class Mgr : public pov::ActionMgr {
 public:
  // Empty overrides make the abstract manager constructible.
  void CreateActions(pov::Application&) override {}
  void CreateActivities(pov::Application&) override {}
};

TEST(ActionMgr, OwnsAndStopsItsActivities) {
  Worker* raw = nullptr;
  {
    Mgr mgr;
    raw = new Worker("Worker", -1, -1);
    // mgr owns raw from here; the null pointer on the next line is ignored, which leaves one
    // activity.
    mgr.AddActivity(raw);
    mgr.AddActivity(nullptr);
    ASSERT_EQ(mgr.GetActivities().size(), 1u);
    tessel::StateMachine machine;
    machine.loadFromString(R"(<scxml initial="S"><state id="S"><invoke id="Worker"/></state></scxml>)");
    // The machine shares ownership through the shared_ptr; it is declared after mgr, so it is
    // destroyed first.
    machine.addActivity(mgr.GetActivities()[0]);
    machine.start();
    ASSERT_TRUE(WaitFor([&] { return raw->cycles.load() > 0; }));
    mgr.StopActivities();
    EXPECT_FALSE(raw->IsRunning());
    mgr.StopActivities();  // again: nothing to do
  }
}

class Adapter : public pov::SMAdapter {
 public:
  using pov::SMAdapter::GetStateMachine;
};

class Ping : public pov::AnyEvent {
 public:
  // No transition uses this id, so the machine refuses it in every state.
  Ping() : pov::AnyEvent("Test.Ping") {}
  std::shared_ptr<pov::AnyEvent> Clone() const override { return std::make_shared<Ping>(*this); }
};

TEST(SMAdapter, RejectHandlerGetsTheStateAndAFailingOneDoesNotStopTheMachine) {
  Adapter adapter;
  adapter.GetStateMachine().loadFromString(R"(<scxml initial="A"><state id="A" initial="B"><state id="B">
      <transition event="Go" target="C"/></state><state id="C"/></state></scxml>)");
  std::string seen;
  int calls = 0;
  adapter.RegisterRejectHandler("Test.Ping", [&](const pov::AnyEvent& event, const std::string& state) {
    seen = event.GetId() + " in " + state;
    // The second call throws, to show the machine goes on to handle Go.
    if (++calls == 2) throw std::runtime_error("handler failed");
  });
  EXPECT_TRUE(adapter.PostEvent(std::make_shared<Ping>()));  // queued before the machine runs
  adapter.GetStateMachine().start();
  adapter.GetStateMachine().processPending();
  // The state is reported as the path of nested states, outer first.
  EXPECT_EQ(seen, "Test.Ping in A/B");
  EXPECT_EQ(adapter.GetState(), "A/B");

  adapter.PostEvent(std::make_shared<Ping>());
  // Ping is refused in A/B again and its handler throws; Go, queued after it, still moves the
  // machine to A/C.
  adapter.GetStateMachine().postEvent(std::make_shared<tessel::Event>("Go"));
  adapter.GetStateMachine().processPending();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(adapter.GetState(), "A/C");
  EXPECT_FALSE(adapter.PostEvent(nullptr));
}

TEST(DataContext, HealthDefaultsToNotMonitored) {
  // Stubs the pure virtual members; only the health calls are used.
  struct Dc : pov::DataContext {
    void ReloadConfig() override {}
    pov::Config& GetConfig() override { throw std::logic_error("unused"); }
    void UpdateDb() override {}
    pov::RimoInterface& GetRimoInterface() override { throw std::logic_error("unused"); }
  } dc;
  // A new DataContext starts as NotMonitored, not Unknown.
  EXPECT_EQ(dc.GetWukHealth(), pov::DataContext::WukHealthState::NotMonitored);
  dc.SetWukHealth(pov::DataContext::WukHealthState::Unknown);
  EXPECT_EQ(pov::ToString(dc.GetWukHealth()), "Unknown");
}

}  // namespace
