#pragma once

#include <memory>
#include <string>

#include <kor/vux/Properties.hpp>

namespace kor::vux {

class Vux;

// The transports built into the middleware library.
std::shared_ptr<Vux> makeInprocVux(const std::string& name, const Properties& properties);
std::shared_ptr<Vux> makeYrkPsVux(const std::string& name, const Properties& properties);
std::shared_ptr<Vux> makeDdsVux(const std::string& name, const Properties& properties);

}  // namespace kor::vux
