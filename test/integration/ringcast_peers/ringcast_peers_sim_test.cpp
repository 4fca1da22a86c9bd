// The simulators hand the buffers over whatever their peers did: a status
// subscriber killed with -9 does not slow down the next qeProfiSim; a reset
// that a dead party left in the status buffer refuses qeProfiSim until the
// status subscriber starts over (the operator's recovery); a qeProfiSim killed
// with -9 under a connected motionmock leaves the command buffer free for the
// next motionmock.
#include <atomic>

#include "ringcast_test_parties.h"
#include "tools_test_util.h"

namespace qe::toolstest {
namespace {

// A segment mapped by the test to look at (or, to model a party that died in
// the middle of a reset, write) its header.
class HeaderView {
 public:
  HeaderView(const char* name, uint32_t telegramSize) {
    id_ = poolbay_memopen(name, ringcast_buffersize(1, telegramSize));
    if (!id_) throw std::runtime_error(std::string("cannot open ") + name);
  }
  ~HeaderView() { poolbay_memclose(id_); }
  ringcast_header* hdr() const { return static_cast<ringcast_header*>(poolbay_membase(id_)); }
  uint32_t pubid() const { return __atomic_load_n(&hdr()->pubid, __ATOMIC_SEQ_CST); }
  uint32_t connectedId() const { return ringcast_test::connectedId(hdr()); }
  // Waits (polling, bounded) until pred() holds.
  template <typename Pred>
  static bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  uint32_t current() const { return __atomic_load_n(&hdr()->ofscurtelegram, __ATOMIC_SEQ_CST); }

 private:
  poolbay_id* id_ = nullptr;
};

// qeProfiSim's cycles over one second (the consumes it makes of "AzAlt_Cmd"
// while the test stays connected as the command publisher) against the cycles
// of a loop of the same pacing that the test runs over the same second: a
// cycle starts at least 1 ms after the one before, the rest is slept. Both
// wait for their turn on the same processors at the same time, so a loaded
// machine slows both alike, while a qeProfiSim that waits inside its cycles
// falls behind the loop.
double cyclesAgainstPacing(TestPublisher<AzAlt_Command>& cmd) {
  AzAlt_Command telegram{};
  auto publishFor = [&](std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(nullptr, cmd.publish(telegram));
      std::this_thread::sleep_for(5ms);
    }
  };
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> paced{0};
  std::thread pacing([&] {
    auto start = std::chrono::steady_clock::now();
    while (!stop) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed < 1ms) std::this_thread::sleep_for(1ms - elapsed);
      start = std::chrono::steady_clock::now();
      ++paced;
    }
  });
  publishFor(200ms);
  const uint32_t c0 = cmd.subcycle();
  const uint64_t p0 = paced;
  publishFor(1000ms);
  const uint32_t c1 = cmd.subcycle();
  const uint64_t p1 = paced;
  stop = true;
  pacing.join();
  printf("qeProfiSim %u cycles, the pacing loop %llu\n", c1 - c0,
         static_cast<unsigned long long>(p1 - p0));
  return p1 == p0 ? 0.0 : (c1 - c0) / static_cast<double>(p1 - p0);
}

class RingcastPeersSim : public ToolsTest {};

TEST_F(RingcastPeersSim, StatusSubscriberKilledDoesNotSlowDownTheNextQeProfiSim) {
  {
    Process sim({"qeProfiSim"});
    ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
    TestPublisher<AzAlt_Command> cmd("AzAlt_Cmd");
    ASSERT_TRUE(cmd.waitForSubscriber());

    // statusdump subscribes to "AzAlt_Stat" and is killed; qeProfiSim then
    // leaves the status buffer with nobody consuming.
    Process dump({"statusdump"});
    ASSERT_TRUE(dump.waitForOut("Az :"));
    dump.signal(SIGKILL);
    ASSERT_TRUE(dump.waitExit());
    ASSERT_TRUE(sim.terminate());
    EXPECT_EQ(15, sim.exitStatus()) << sim.err();
  }
  HeaderView stat("AzAlt_Stat", sizeof(AzAlt_Status_Measurement));
  EXPECT_EQ(RINGCAST_PUBID_NONE, stat.pubid()) << "qeProfiSim left the status buffer free";

  Process sim({"qeProfiSim"});
  ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
  TestPublisher<AzAlt_Command> cmd("AzAlt_Cmd");
  ASSERT_TRUE(cmd.waitForSubscriber());
  const double ratio = cyclesAgainstPacing(cmd);
  printf("after its subscriber was killed: qeProfiSim's cycles against the pacing loop's %.3f\n",
         ratio);
  RecordProperty("ratio_subscriber_killed", std::to_string(ratio));
  // Unslowed it keeps pace (about 1); a reset wait of its status publish
  // (20 ms) in every cycle would give about 0.05.
  EXPECT_GT(ratio, 0.5);
  EXPECT_NE(stat.connectedId(), 0u) << "qeProfiSim publishes its status";
  ASSERT_TRUE(sim.terminate());
  EXPECT_EQ(15, sim.exitStatus()) << sim.err();
  EXPECT_EQ(RINGCAST_PUBID_NONE, stat.pubid());
}

// A party died in the middle of a reset of "AzAlt_Stat" (pubid left at 2).
// Nothing proves a reset's owner dead, so qeProfiSim is refused after its
// wait and ends with 67 and the text; the operator's recovery, starting the
// status subscriber again (here statusdump), sets the buffer up anew, and the
// next qeProfiSim publishes to it.
TEST_F(RingcastPeersSim, AbandonedStatusResetRefusesQeProfiSimUntilTheSubscriberStartsOver) {
  {
    // The buffer as a status subscriber killed with -9 leaves it, with a
    // reset left in it.
    HeaderView stat("AzAlt_Stat", sizeof(AzAlt_Status_Measurement));
    ringcast_subinit(stat.hdr(), 1, sizeof(AzAlt_Status_Measurement), 100);
    __atomic_store_n(&stat.hdr()->pubid, RINGCAST_PUBID_RESET, __ATOMIC_SEQ_CST);

    Process sim({"qeProfiSim"});
    ASSERT_TRUE(sim.waitExit());
    EXPECT_EQ(67, sim.exitStatus()) << sim.err();
    EXPECT_EQ(std::string("retcode 67 = FatalDataCorruptAzAltPub . ") + ringcast_fatal_disconnect + "\n",
              exitLine(sim.err()));
    EXPECT_EQ(RINGCAST_PUBID_RESET, stat.pubid()) << "the refused publisher changed the buffer";
  }

  // Recovery: the status subscriber starts over, then qeProfiSim.
  Process dump({"statusdump"});
  ASSERT_TRUE(dump.waitForOut("Az :"));
  Process sim({"qeProfiSim"});
  ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
  HeaderView stat("AzAlt_Stat", sizeof(AzAlt_Status_Measurement));
  ASSERT_TRUE(HeaderView::waitFor([&] { return stat.connectedId() != 0; }))
      << "qeProfiSim publishes its status again";
  ASSERT_TRUE(dump.waitForOut("Fast_Time_Stamp 1"));
  ASSERT_TRUE(sim.terminate());
  EXPECT_EQ(15, sim.exitStatus()) << sim.err();
  ASSERT_TRUE(dump.terminate());
}

// Points 50 ms apart, all at one place.
std::string holdingTrajectory(int points, double alt, double az) {
  std::string text;
  char line[80];
  for (int i = 0; i < points; ++i) {
    std::snprintf(line, sizeof(line), "%.2f %.3f %.3f\n", 500.0 + 0.05 * i, alt, az);
    text += line;
  }
  return text;
}

TEST_F(RingcastPeersSim, QeProfiSimKilledUnderMotionmockLeavesTheCommandsFreeForTheNext) {
  {
    Process sim({"qeProfiSim"});
    ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
    TempFile longer(holdingTrajectory(400, 0.1, 0.2));  // 20 s
    Process mm({"motionmock", "-p", "0", longer.path()});
    HeaderView cmd("AzAlt_Cmd", sizeof(AzAlt_Command));
    ASSERT_TRUE(HeaderView::waitFor([&] { return cmd.connectedId() != 0; }))
        << "motionmock connects";
    sim.signal(SIGKILL);
    ASSERT_TRUE(sim.waitExit());
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(mm.terminate());
    EXPECT_EQ(15, mm.exitStatus()) << mm.err();
    EXPECT_EQ(RINGCAST_PUBID_NONE, cmd.pubid()) << "motionmock left the command buffer free";
  }

  // A second motionmock with 0.2 s of data and still no qeProfiSim: it
  // connects and hands its telegrams over into the buffer.
  {
    HeaderView cmd("AzAlt_Cmd", sizeof(AzAlt_Command));
    TempFile shortFile(holdingTrajectory(5, 0.1, 0.2));
    const auto t0 = std::chrono::steady_clock::now();
    Process mm({"motionmock", "-p", "0", shortFile.path()});
    bool connected = false, handedOver = false;
    // Polled, with a bound: a poll that waits only for the program's end
    // never ends if the program hangs.
    const auto deadline = t0 + 30s;
    while (mm.running() && std::chrono::steady_clock::now() < deadline) {
      connected |= cmd.connectedId() != 0;
      handedOver |= cmd.current() != 0;
      std::this_thread::sleep_for(200us);
    }
    ASSERT_FALSE(mm.running()) << "motionmock still runs after 30 s";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("second motionmock: %.3f s\n", seconds);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(handedOver);
    EXPECT_EQ(0, mm.exitStatus()) << mm.err();
    EXPECT_EQ("motionmock retcode 0 errorstate 65 = Completed . \n", exitLine(mm.err()));
    EXPECT_EQ(RINGCAST_PUBID_NONE, cmd.pubid());
  }

  // Both again: the telegrams reach the new qeProfiSim.
  Process sim({"qeProfiSim"});
  ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
  TempFile file(holdingTrajectory(30, 0.04, -0.06));
  Process mm({"motionmock", "-p", "0", file.path()});
  // 1.5 s of points; generous for a machine whose processors are shared.
  ASSERT_TRUE(mm.waitExit(60s));
  EXPECT_EQ(0, mm.exitStatus());
  EXPECT_EQ("motionmock retcode 0 errorstate 65 = Completed . \n", exitLine(mm.err()));
  Process dump({"statusdump"});
  ASSERT_TRUE(dump.waitForOut("Axis_Status_DummyA 1"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(dump.terminate());
  AxisLine alt;
  AxisLine az;
  ASSERT_TRUE(lastAxisLines(dump.out(), alt, az));
  EXPECT_NEAR(0.04, alt["Pos_Actual"], 1e-12);
  EXPECT_NEAR(-0.06, az["Pos_Actual"], 1e-12);
  ASSERT_TRUE(sim.terminate());
  EXPECT_EQ(15, sim.exitStatus());
}

// qeProfiSim is killed and started again under a connected command publisher
// (the test process, in the track controller's place), and trajcmd connects
// before that publisher's next call: trajcmd gets an id that was never handed
// out before, and the publisher from before the restart is refused instead of
// sharing trajcmd's connection.
TEST_F(RingcastPeersSim, PublisherFromBeforeAQeProfiSimRestartNeverSharesTheNextOnesId) {
  Process first({"qeProfiSim"});
  ASSERT_TRUE(first.waitForOut("qeProfiSim started.\n"));
  TestPublisher<AzAlt_Command> before("AzAlt_Cmd");
  ASSERT_TRUE(before.waitForSubscriber());
  const AzAlt_Command telegram{};
  ASSERT_EQ(nullptr, before.publish(telegram));
  HeaderView cmd("AzAlt_Cmd", sizeof(AzAlt_Command));
  const uint32_t oldId = cmd.pubid();
  ASSERT_GE(oldId, RINGCAST_PUBID_FIRST);
  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit());

  Process sim({"qeProfiSim"});
  ASSERT_TRUE(sim.waitForOut("qeProfiSim started.\n"));
  TempFile file(holdingTrajectory(40, 0.1, 0.2));
  Process traj({"trajcmd", "--hold-last", file.path()});
  // The new qeProfiSim announces itself before it sets the buffer up: until
  // then pubid still holds the old publisher's id.
  ASSERT_TRUE(HeaderView::waitFor([&] {
    return cmd.connectedId() != 0 && cmd.connectedId() != oldId;
  })) << "trajcmd connects";
  const uint32_t trajId = cmd.connectedId();
  EXPECT_GT(trajId, oldId) << "an id from before the restart was handed out again";
  EXPECT_EQ(ringcast_fatal_disconnect, before.publish(telegram));
  EXPECT_EQ(trajId, cmd.pubid()) << "trajcmd keeps its connection";

  ASSERT_TRUE(traj.terminate());
  EXPECT_EQ(0, traj.exitStatus()) << traj.err();
  ASSERT_TRUE(sim.terminate());
  EXPECT_EQ(15, sim.exitStatus()) << sim.err();
}

}  // namespace
}  // namespace qe::toolstest
