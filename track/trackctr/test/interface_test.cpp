// The service side of "TrackCmds": how a request's arguments become the
// interface types, and what is refused before an operation is called.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qeif/AsyncTrackCmds.hpp>

namespace qe::trackctr {
namespace {

using kor::vux::rr::Arguments;
using kor::vux::rr::Record;

// Records the last call as text.
class Recorder : public qeif::AsyncTrackCmds {
 public:
  // Text of the last operation called. It stays empty when dispatch refuses a request before
  // reaching an override.
  std::string last;
  // Each number goes through std::to_string with six decimals, which is why expected strings read
  // 0.500000. The epoch sits between brackets, so an absent one shows as [].
  kor::vux::future<std::string> Preset(const std::shared_ptr<qeif::PresetArgs>& a) override {
    last = "Preset " + std::to_string(a->getRa()) + " " + std::to_string(a->getDec()) + " " +
           std::to_string(a->getPmRa()) + " " + std::to_string(a->getPmDec()) + " " +
           std::to_string(a->getParallax()) + " " + std::to_string(a->getRv()) + " [" + a->getEpoch() + "]";
    return kor::vux::rr::readyReply("OK");
  }
  kor::vux::future<std::string> SkyOffset(const std::shared_ptr<qeif::RaDec>& o) override { return Off("SkyOffset", *o); }
  kor::vux::future<std::string> VelocityOffset(const std::shared_ptr<qeif::RaDec>& o) override {
    return Off("VelocityOffset", *o);
  }
  kor::vux::future<std::string> SetPointingOffset(const std::shared_ptr<qeif::RaDec>& o) override {
    return Off("SetPointingOffset", *o);
  }
  kor::vux::future<std::string> SetTargetAltAz(const std::shared_ptr<qeif::AltAz>& t) override {
    last = "SetTargetAltAz " + std::to_string(t->getAlt()) + " " + std::to_string(t->getAz());
    return kor::vux::rr::readyReply("OK");
  }
  kor::vux::future<std::string> SetPointingPosition(const std::shared_ptr<qeif::XY>& p) override {
    last = "SetPointingPosition " + std::to_string(p->getX()) + " " + std::to_string(p->getY());
    return kor::vux::rr::readyReply("OK");
  }
  kor::vux::future<std::string> SetObservingWavelength(double m) override {
    last = "SetObservingWavelength " + std::to_string(m);
    return kor::vux::rr::readyReply("OK");
  }
  kor::vux::future<std::string> Stop() override {
    last = "Stop";
    return kor::vux::rr::readyReply("OK");
  }

 private:
  // Shared formatting for the three operations that take an RA/Dec pair; the operation name comes
  // first.
  kor::vux::future<std::string> Off(const std::string& op, const qeif::RaDec& o) {
    last = op + " " + std::to_string(o.getRa()) + " " + std::to_string(o.getDec());
    return kor::vux::rr::readyReply("OK");
  }
};

// rrDispatch decodes each record into the interface type and calls the matching override. Optional
// Preset fields missing from the record come out as zero and an empty epoch. An integer az of 2 is
// accepted where a double is expected and prints as 2.000000.
TEST(TrackCmdsInterface, DecodesEachOperationsArguments) {
  struct Case {
    std::string op;
    Arguments args;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"Preset", Arguments{Record{{"ra", 0.5}, {"dec", -1.0}}}, "Preset 0.500000 -1.000000 0.000000 0.000000 0.000000 0.000000 []"},
      {"Preset",
       Arguments{Record{{"ra", 0.5}, {"dec", -1.0}, {"pmRa", 0.1}, {"pmDec", 0.2}, {"parallax", 0.3}, {"rv", 4.0},
                        {"epoch", std::string("J2015.5")}}},
       "Preset 0.500000 -1.000000 0.100000 0.200000 0.300000 4.000000 [J2015.5]"},
      {"SkyOffset", Arguments{Record{{"ra", 0.01}, {"dec", 0.02}}}, "SkyOffset 0.010000 0.020000"},
      {"VelocityOffset", Arguments{Record{{"ra", 0.01}, {"dec", 0.02}}}, "VelocityOffset 0.010000 0.020000"},
      {"SetPointingOffset", Arguments{Record{{"ra", 0.01}, {"dec", 0.02}}}, "SetPointingOffset 0.010000 0.020000"},
      {"SetTargetAltAz", Arguments{Record{{"alt", 1.0}, {"az", std::int64_t{2}}}}, "SetTargetAltAz 1.000000 2.000000"},
      {"SetPointingPosition", Arguments{Record{{"x", 1.0}, {"y", 2.0}}}, "SetPointingPosition 1.000000 2.000000"},
      {"SetObservingWavelength", Arguments{0.25}, "SetObservingWavelength 0.250000"},
      {"Stop", Arguments{}, "Stop"},
  };
  for (const Case& c : cases) {
    Recorder r;
    EXPECT_EQ(r.rrDispatch(c.op, c.args).get(), "OK") << c.op;
    EXPECT_EQ(r.last, c.call) << c.op;
  }
}

// Every bad request must throw ArgumentError before any override runs, so last stays empty. An
// empty expected error checks only the exception type, not its text. An unknown operation name
// throws UnknownOperation instead.
TEST(TrackCmdsInterface, RefusesArgumentsThatDoNotFit) {
  struct Case {
    const char* behaviour;
    std::string op;
    Arguments args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a missing declination", "Preset", Arguments{Record{{"ra", 0.5}}}, "argument 1: missing field \"dec\""},
      {"a misspelt field", "Preset", Arguments{Record{{"ra", 0.5}, {"dec", 0.1}, {"pmra", 0.1}}},
       "argument 1: unknown field \"pmra\""},
      {"an epoch that is a number", "Preset", Arguments{Record{{"ra", 0.5}, {"dec", 0.1}, {"epoch", 2000.0}}}, ""},
      {"no argument", "SkyOffset", Arguments{}, "operation takes 1 argument(s), got 0"},
      {"a wavelength as text", "SetObservingWavelength", Arguments{std::string("red")}, ""},
      {"an argument to Stop", "Stop", Arguments{1.0}, "operation takes 0 argument(s), got 1"},
  };
  for (const Case& c : cases) {
    Recorder r;
    try {
      r.rrDispatch(c.op, c.args);
      // Reached only when dispatch returned without throwing. Any exception other than
      // ArgumentError leaves the loop and fails the test.
      ADD_FAILURE() << c.behaviour << ": accepted";
    } catch (const kor::vux::rr::ArgumentError& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.behaviour;
      }
    }
    EXPECT_TRUE(r.last.empty()) << c.behaviour;
  }
  Recorder r;
  EXPECT_THROW(r.rrDispatch("Park", Arguments{}), kor::vux::rr::UnknownOperation);
}

}  // namespace
}  // namespace qe::trackctr
