// The logging set-up's own part: every destination written through, the
// program's appender put in front of each destination made (once per
// destination), and the mark of event records.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pov/EventRecord.hpp>
#include <pov/LogSetup.hpp>

namespace {

// An appender in front of a destination that notes, for each record, its
// message and whether it records an event, then passes it on.
class Front : public log4cplus::Appender {
 public:
  Front(log4cplus::SharedAppenderPtr destination, std::vector<std::string>& seen)
      : destination_(std::move(destination)), seen_(seen) {
    setName(destination_->getName());
  }
  ~Front() override { destructorImpl(); }
  void close() override { destination_->close(); }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& record) override {
    seen_.push_back((pov::IsEventRecord(record) ? "event: " : "line: ") + record.getMessage());
    destination_->doAppend(record);
  }

 private:
  log4cplus::SharedAppenderPtr destination_;
  std::vector<std::string>& seen_;
};

TEST(WriteThrough, ForcesImmediateFlushOnEveryAppender) {
  log4cplus::helpers::Properties properties;
  properties.setProperty("log4cplus.appender.A", "log4cplus::ConsoleAppender");
  properties.setProperty("log4cplus.appender.A.ImmediateFlush", "false");
  properties.setProperty("log4cplus.appender.B", "log4cplus::FileAppender");
  properties.setProperty("appender.C", "log4cplus::ConsoleAppender");
  properties.setProperty("log4cplus.appender.A.layout", "log4cplus::SimpleLayout");
  pov::WriteThrough(properties);
  EXPECT_EQ(properties.getProperty("log4cplus.appender.A.ImmediateFlush"), "true");
  EXPECT_EQ(properties.getProperty("log4cplus.appender.B.ImmediateFlush"), "true");
  EXPECT_EQ(properties.getProperty("appender.C.ImmediateFlush"), "true");
  EXPECT_FALSE(properties.exists("log4cplus.appender.A.layout.ImmediateFlush"));
}

// Two loggers on one appender of a properties file: one appender of the
// program's in front of it, which sees each record once; without a wrap
// the loggers write to the destination itself.
TEST(DestinationWrap, IsPutInFrontOfEachDestinationOnce) {
  std::vector<std::string> seen;
  int made = 0;
  pov::SetDestinationWrap([&](log4cplus::SharedAppenderPtr destination) {
    ++made;
    return log4cplus::SharedAppenderPtr(new Front(std::move(destination), seen));
  });
  log4cplus::Hierarchy hierarchy;
  std::istringstream file(
      "log4cplus.logger.one=INFO, NULL\n"
      "log4cplus.logger.two=INFO, NULL\n"
      "log4cplus.additivity.one=false\n"
      "log4cplus.additivity.two=false\n"
      "log4cplus.appender.NULL=log4cplus::NullAppender\n");
  pov::LogPropertiesConfigurator(log4cplus::helpers::Properties(file), hierarchy).configure();
  pov::SetDestinationWrap({});
  auto one = hierarchy.getInstance("one");
  auto two = hierarchy.getInstance("two");
  EXPECT_EQ(made, 1);
  ASSERT_EQ(one.getAllAppenders().size(), 1u);
  EXPECT_EQ(one.getAllAppenders().front(), two.getAllAppenders().front());
  EXPECT_EQ(one.getAllAppenders().front()->getName(), "NULL");
  LOG4CPLUS_INFO(one, "a condition");
  POV_LOG_EVENT_INFO(two, "State A -> B (start)");
  LOG4CPLUS_WARN(one, "after the event");
  EXPECT_EQ(seen, (std::vector<std::string>{"line: a condition", "event: State A -> B (start)",
                                            "line: after the event"}));
  // An event record inside another's life: what follows it in the outer
  // one is still an event, and nothing after the outer one is.
  seen.clear();
  {
    const pov::EventRecord outer;
    POV_LOG_EVENT_WARN(one, "the store does not answer");
    LOG4CPLUS_INFO(two, "the data was written back");
  }
  LOG4CPLUS_INFO(one, "a condition");
  EXPECT_EQ(seen, (std::vector<std::string>{"event: the store does not answer", "event: the data was written back",
                                            "line: a condition"}));
  hierarchy.shutdown();

  log4cplus::Hierarchy plain;
  std::istringstream again("log4cplus.logger.one=INFO, NULL\nlog4cplus.appender.NULL=log4cplus::NullAppender\n");
  pov::LogPropertiesConfigurator(log4cplus::helpers::Properties(again), plain).configure();
  ASSERT_EQ(plain.getInstance("one").getAllAppenders().size(), 1u);
  EXPECT_EQ(dynamic_cast<Front*>(plain.getInstance("one").getAllAppenders().front().get()), nullptr);
  plain.shutdown();
}

}  // namespace
