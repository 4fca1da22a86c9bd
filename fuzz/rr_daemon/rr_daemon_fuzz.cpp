// The path of a command inside a daemon: the standard command service's
// dispatch (argument checks), the event it posts, the state machine that
// accepts it (an action replies) or refuses it (the reject handler replies,
// or without one the request is dropped). Operations and arguments come from
// the input. The invariant: dispatch either throws (an error reply) or
// returns a future that is answered once the machine has processed the
// event: a value, an error or a broken promise, never silence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <log4cplus/helpers/loglog.h>
#include <log4cplus/logger.h>
#include <tessel/statemachine.hpp>

#include <kor/vux/rr/Arguments.hpp>
#include <pov/ActionCallback.hpp>
#include <pov/SMAdapter.hpp>
#include <pov/StdEvents.hpp>
#include <pov/actionRegistration.hpp>

namespace {

class Adapter : public pov::SMAdapter {
 public:
  Adapter() {
    auto& machine = GetStateMachine();
    machine.loadFromString(R"(<scxml initial="On"><state id="On" initial="Idle">
        <transition event="StdEvents.GetState"><script src="reply.GetState"/></transition>
        <transition event="StdEvents.SetLogLevel"><script src="reply.SetLogLevel"/></transition>
        <transition event="StdEvents.Exit"><script src="throws"/></transition>
        <state id="Idle"><transition event="StdEvents.Enable" target="Busy"><script src="reply.Enable"/></transition></state>
        <state id="Busy"><transition event="StdEvents.Disable" target="Idle"><script src="reply.Disable"/></transition></state>
      </state></scxml>)");
    Reply<StdEvents::GetState>("reply.GetState");
    Reply<StdEvents::SetLogLevel>("reply.SetLogLevel");
    Reply<StdEvents::Enable>("reply.Enable");
    Reply<StdEvents::Disable>("reply.Disable");
    machine.addAction(std::make_shared<pov::ActionCallback>("throws", [](tessel::Context*) { throw 7; }));
    RegisterDefaultRequestRejectHandler<StdEvents::Init>();
    RegisterDefaultRequestRejectHandler<StdEvents::Enable>();
    RegisterDefaultRequestRejectHandler<StdEvents::Disable>();
    // Reset, GetStatus, GetVersion: no handler, dropped when refused.
    machine.start();
  }
  template <typename E>
  void Reply(const std::string& name) {
    GetStateMachine().addAction(std::make_shared<pov::ActionCallback>(name, [](tessel::Context* ctx) {
      if (const auto* payload = pov::GetLastEventPayloadNothrow<E>(ctx)) payload->SetReplyValue("OK");
    }));
  }
  void Process() { GetStateMachine().processPending(); }
};

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::string text() {
    const size_t n = byte() % 24;
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(byte()));
    return s;
  }
  kor::vux::rr::Scalar scalar() {
    switch (byte() % 4) {
      case 0: return static_cast<double>(static_cast<int8_t>(byte())) / 3.0;
      case 1: return static_cast<std::int64_t>(static_cast<int8_t>(byte()));
      case 2: return (byte() & 1) != 0;
      default: return text();
    }
  }
};

const char* const kOperations[] = {"Init",      "Enable",     "Disable", "Reset", "Exit", "GetState",
                                   "GetStatus", "SetLogLevel", "GetVersion", "", "Launch", "init"};
const char* const kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF", "pov.sm=DEBUG", "=INFO"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log4cplus::helpers::LogLog::getLogLog()->setQuietMode(true);
    return true;
  }();
  (void)quiet;
  static Adapter adapter;
  static pov::tix::StdCmdsImpl service(adapter);
  Reader in{data, size};
  const int requests = 1 + in.byte() % 8;
  for (int r = 0; r < requests && in.pos <= size; ++r) {
    const std::string op = kOperations[in.byte() % (sizeof kOperations / sizeof *kOperations)];
    kor::vux::rr::Arguments args;
    const int count = in.byte() % 3;
    for (int a = 0; a < count; ++a) {
      switch (in.byte() % 4) {
        case 0: args.add(std::string(kLevels[in.byte() % (sizeof kLevels / sizeof *kLevels)])); break;
        case 1: args.add(in.text()); break;
        case 2: {
          kor::vux::rr::Record record;
          record.set(in.text(), in.scalar());
          args.add(record);
          break;
        }
        default: {
          const auto s = in.scalar();
          std::visit([&](const auto& v) { args.add(v); }, s);
        }
      }
    }
    kor::vux::future<std::string> reply;
    try {
      reply = service.rrDispatch(op, args);
    } catch (const std::exception&) {
      continue;  // an error reply
    }
    adapter.Process();
    if (!reply.is_ready()) {
      std::abort();  // a request left unanswered
    }
  }
  // Keep the log level sane for the next input.
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
  log4cplus::Logger::getInstance("pov.sm").setLogLevel(log4cplus::OFF_LOG_LEVEL);
  return 0;
}
