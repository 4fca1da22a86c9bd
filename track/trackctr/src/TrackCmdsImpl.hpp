#pragma once
// The track command service "TrackCmds". Each operation turns the call into
// a request event holding a copy of the argument and a fresh reply promise,
// posts it to the state machine and returns the reply's future at once; the
// state machine's actions (or the reject reply) answer it. An argument the
// controller cannot use (ArgumentChecks.hpp) is answered with an error at
// once and posts nothing.
//
// Called by the middleware on its own threads, possibly several at once.
#include <memory>
#include <string>

#include <qeif/AsyncTrackCmds.hpp>

namespace pov {
class SMAdapter;
}

namespace qe::trackctr {

class TrackCmdsImpl : public qeif::AsyncTrackCmds {
 public:
  explicit TrackCmdsImpl(pov::SMAdapter& sm);
  ~TrackCmdsImpl() override;

  kor::vux::future<std::string> Preset(const std::shared_ptr<qeif::PresetArgs>& args) override;
  kor::vux::future<std::string> SkyOffset(const std::shared_ptr<qeif::RaDec>& offset) override;
  kor::vux::future<std::string> VelocityOffset(const std::shared_ptr<qeif::RaDec>& offset) override;
  kor::vux::future<std::string> SetTargetAltAz(const std::shared_ptr<qeif::AltAz>& target) override;
  kor::vux::future<std::string> SetPointingPosition(const std::shared_ptr<qeif::XY>& position) override;
  kor::vux::future<std::string> SetPointingOffset(const std::shared_ptr<qeif::RaDec>& offset) override;
  kor::vux::future<std::string> SetObservingWavelength(double metres) override;
  kor::vux::future<std::string> Stop() override;

 private:
  pov::SMAdapter& m_sm;
};

}  // namespace qe::trackctr
