#pragma once
// A command service whose requests that the decoding refuses (an unknown
// operation; a wrong number, type or field of arguments; an argument check
// that throws) are recorded like every refused command: one WARN line on
// the record logger naming the operation, the arguments as the client sent
// them and the state (CommandRecord.hpp), before the error reply. The
// refusals after the decoding (the state machine, a guard, an argument
// check of the program) record themselves.
//
// IMPL: a command implementation built from the state-machine adapter,
// whose rrDispatch decodes a request (a service interface's own).
#include <exception>
#include <string>

#include <gan/frame/CommandRecord.hpp>
#include <kor/vux/Future.hpp>
#include <kor/vux/rr/Arguments.hpp>
#include <pov/SMAdapter.hpp>

namespace gan::frame {

template <class IMPL>
class RecordingRefusals final : public IMPL {
 public:
  explicit RecordingRefusals(pov::SMAdapter& sm) : IMPL(sm), m_sm(sm) {}

  kor::vux::future<std::string> rrDispatch(const std::string& operation,
                                           const kor::vux::rr::Arguments& arguments) override {
    try {
      return IMPL::rrDispatch(operation, arguments);
    } catch (const std::exception& e) {
      LogRefusedCommand(m_sm.RecordLogger(), operation, kor::vux::rr::describe(arguments), m_sm.GetState(), e.what());
      throw;
    }
  }

 private:
  pov::SMAdapter& m_sm;
};

}  // namespace gan::frame
