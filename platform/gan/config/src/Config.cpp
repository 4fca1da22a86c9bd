#include <gan/app/Config.hpp>

namespace gan::app {

Config::Config(const std::string& loggerName) : pov::Config(loggerName) {}

Config::~Config() = default;

}  // namespace gan::app
