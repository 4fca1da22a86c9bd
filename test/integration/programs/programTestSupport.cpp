/*
 * Captures a logger's messages for the lifetime of a scope and reads a configuration document back
 * as typed key and value pairs. Capture lowers the named logger's level to TRACE and attaches its
 * own appender when built, then detaches it and restores the old level when destroyed, so it must
 * outlive the code whose lines are wanted, and EntryRecords filters what was collected.
 * ReadParameters walks the document's instances depth first through Collect, which joins map names
 * into slash-separated keys and reads each leaf back through the Config's typed getters.
 */
#include "programTestSupport.hpp"

#include <cctype>
#include <sstream>

namespace qe::programtest {

Capture::Capture(const std::string& loggerName)
    : logger_(log4cplus::Logger::getInstance(loggerName)),
      oldLevel_(logger_.getLogLevel()),
      appender_(new Appender()) {
  logger_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
  logger_.addAppender(appender_);
}

Capture::~Capture() {
  logger_.removeAppender(appender_);
  logger_.setLogLevel(oldLevel_);
}

std::vector<std::string> Capture::EntryRecords() const {
  std::vector<std::string> records;
  for (const std::string& message : static_cast<const Appender&>(*appender_).Messages()) {
    std::istringstream in(message);
    std::string file, function, line, rest;
    // Only messages of exactly three words are kept: a fourth word lets the read into rest succeed
    // and skips the message, so "a.cpp Foo 12" yields "a.cpp Foo" while "a.cpp Foo 12 x" and
    // "a.cpp Foo" yield nothing.
    if (!(in >> file >> function >> line) || (in >> rest)) continue;
    bool digits = !line.empty();
    for (char c : line) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digits) records.push_back(file + " " + function);
  }
  return records;
}

std::vector<std::string> Capture::Appender::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void Capture::Appender::append(const log4cplus::spi::InternalLoggingEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(event.getMessage());
}

namespace {

void Collect(const pov::Config& config, const kor::configng::TixConfigInstanceNode& node, const std::string& key,
             std::vector<Param>& out) {
  if (node.GetKind() == kor::configng::TixConfigNodeKind::MAP) {
    for (const auto& [name, child] : node.Members()) Collect(config, child, key + "/" + name, out);
    return;
  }
  switch (node.GetDataType().GetBasicDataType()) {
    case kor::common::BASIC_TYPE_STRING:
      out.push_back({key, config.GetParam<std::string>(key)});
      break;
    case kor::common::BASIC_TYPE_INT32:
      out.push_back({key, config.GetParam<int>(key)});
      break;
    case kor::common::BASIC_TYPE_DOUBLE:
      out.push_back({key, config.GetParam<double>(key)});
      break;
    case kor::common::BASIC_TYPE_BOOLEAN:
      out.push_back({key, config.GetBoolParam(key)});
      break;
    default:
      // A leaf of any other basic type still takes its place in the order, but only as text naming
      // its numeric type code.
      out.push_back({key, "<leaf of type " + std::to_string(node.GetDataType().GetBasicDataType()) + ">"});
      break;
  }
}

}  // namespace

std::vector<Param> ReadParameters(const pov::Config& config) {
  std::vector<Param> parameters;
  const auto document = config.GetConfigCopy();
  if (!document) return parameters;
  for (const auto& [name, node] : document->Instances().Entries()) Collect(config, node, name, parameters);
  return parameters;
}

}  // namespace qe::programtest
