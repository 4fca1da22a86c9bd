#pragma once
// The command interfaces of the six unit controllers, as request/reply
// services. Each interface's operations return the future of a text reply
// at once; rrDispatch maps a request's operation name and arguments onto
// them. A request that does not fit (an unknown operation, a wrong number or
// type of arguments) throws, and the server answers it with an error reply
// whose text names the problem ("unknown operation \"X\"",
// "operation takes 1 argument(s), got 0", "argument 1: expected number, got text").
//
// Header only: a service implementation links kor_vux_rr, nothing else.
#include <string>

#include <kor/vux/Future.hpp>
#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/rr/Arguments.hpp>
#include <kor/vux/rr/RrEntity.hpp>

namespace qeif {

// Altitude axis. Positions and velocities are passed through unchanged;
// their meaning is the axis controller's.
class AsyncAltCmds : public virtual kor::vux::rr::RrEntity {
 public:
  virtual kor::vux::future<std::string> Reset() = 0;
  virtual kor::vux::future<std::string> InitEncoders() = 0;
  virtual kor::vux::future<std::string> Move(double position) = 0;
  virtual kor::vux::future<std::string> MoveVelocity(double velocity) = 0;

  kor::vux::future<std::string> rrDispatch(const std::string& operation,
                                           const kor::vux::rr::Arguments& arguments) override {
    if (operation == "Reset") return (arguments.expectCount(0), Reset());
    if (operation == "InitEncoders") return (arguments.expectCount(0), InitEncoders());
    if (operation == "Move") return (arguments.expectCount(1), Move(arguments.number(0)));
    if (operation == "MoveVelocity") return (arguments.expectCount(1), MoveVelocity(arguments.number(0)));
    throw kor::vux::rr::UnknownOperation(operation);
  }
};

// Azimuth axis: the same operations as the altitude axis, a service of its own.
class AsyncAzCmds : public virtual kor::vux::rr::RrEntity {
 public:
  virtual kor::vux::future<std::string> Reset() = 0;
  virtual kor::vux::future<std::string> InitEncoders() = 0;
  virtual kor::vux::future<std::string> Move(double position) = 0;
  virtual kor::vux::future<std::string> MoveVelocity(double velocity) = 0;

  kor::vux::future<std::string> rrDispatch(const std::string& operation,
                                           const kor::vux::rr::Arguments& arguments) override {
    if (operation == "Reset") return (arguments.expectCount(0), Reset());
    if (operation == "InitEncoders") return (arguments.expectCount(0), InitEncoders());
    if (operation == "Move") return (arguments.expectCount(1), Move(arguments.number(0)));
    if (operation == "MoveVelocity") return (arguments.expectCount(1), MoveVelocity(arguments.number(0)));
    throw kor::vux::rr::UnknownOperation(operation);
  }
};

// Air and flow settings, given as texts.
class AsyncFlCmds : public virtual kor::vux::rr::RrEntity {
 public:
  virtual kor::vux::future<std::string> SetFlow(const std::string& flow) = 0;
  virtual kor::vux::future<std::string> SetAir(const std::string& air) = 0;

  kor::vux::future<std::string> rrDispatch(const std::string& operation,
                                           const kor::vux::rr::Arguments& arguments) override {
    if (operation == "SetFlow") return (arguments.expectCount(1), SetFlow(arguments.text(0)));
    if (operation == "SetAir") return (arguments.expectCount(1), SetAir(arguments.text(0)));
    throw kor::vux::rr::UnknownOperation(operation);
  }
};

// M5 unit: a named position (text) or a numeric one.
class AsyncM5PosCmds : public virtual kor::vux::rr::RrEntity {
 public:
  virtual kor::vux::future<std::string> Move(const std::string& position) = 0;
  virtual kor::vux::future<std::string> SetPosition(double position) = 0;

  kor::vux::future<std::string> rrDispatch(const std::string& operation,
                                           const kor::vux::rr::Arguments& arguments) override {
    if (operation == "Move") return (arguments.expectCount(1), Move(arguments.text(0)));
    if (operation == "SetPosition") return (arguments.expectCount(1), SetPosition(arguments.number(0)));
    throw kor::vux::rr::UnknownOperation(operation);
  }
};

// Power unit: one switching command, its argument a text.
class AsyncPowerCmds : public virtual kor::vux::rr::RrEntity {
 public:
  virtual kor::vux::future<std::string> Power(const std::string& setting) = 0;

  kor::vux::future<std::string> rrDispatch(const std::string& operation,
                                           const kor::vux::rr::Arguments& arguments) override {
    if (operation == "Power") return (arguments.expectCount(1), Power(arguments.text(0)));
    throw kor::vux::rr::UnknownOperation(operation);
  }
};

// Auxiliaries: the light, on (true) or off (false).
class AsyncAuxCmds : public virtual kor::vux::rr::RrEntity {
 public:
  virtual kor::vux::future<std::string> Light(bool on) = 0;

  kor::vux::future<std::string> rrDispatch(const std::string& operation,
                                           const kor::vux::rr::Arguments& arguments) override {
    if (operation == "Light") return (arguments.expectCount(1), Light(arguments.flag(0)));
    throw kor::vux::rr::UnknownOperation(operation);
  }
};

}  // namespace qeif

#define QEIF_COMMAND_INTERFACE_TRAITS(TYPE)                  \
  template <>                                                \
  struct kor::vux::VuxTypeTraits<qeif::TYPE, false> {        \
    static constexpr const char* name = "qeif::" #TYPE;      \
    static constexpr const char* libraryName = "qe_interfaces"; \
  }

QEIF_COMMAND_INTERFACE_TRAITS(AsyncAltCmds);
QEIF_COMMAND_INTERFACE_TRAITS(AsyncAzCmds);
QEIF_COMMAND_INTERFACE_TRAITS(AsyncFlCmds);
QEIF_COMMAND_INTERFACE_TRAITS(AsyncM5PosCmds);
QEIF_COMMAND_INTERFACE_TRAITS(AsyncPowerCmds);
QEIF_COMMAND_INTERFACE_TRAITS(AsyncAuxCmds);

#undef QEIF_COMMAND_INTERFACE_TRAITS
