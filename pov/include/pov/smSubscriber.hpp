#pragma once
// A topic subscriber that feeds a state machine: every valid sample becomes
// one EVENT_TYPE event, posted to the state-machine adapter; an invalid one
// is logged and dropped. The callback runs on the middleware's delivery
// thread and only posts, so it takes no lock; the sample is shared with the
// event, not copied.
//
// EVENT_TYPE must be constructible from a std::shared_ptr<TOPIC_TYPE>.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pov/Events.hpp>
#include <pov/Logger.hpp>
#include <pov/SMAdapter.hpp>
#include <pov/sourceBaseName.hpp>
#include <pov/tix/subscriber.hpp>

namespace pov {

template <typename TOPIC_TYPE, typename EVENT_TYPE>
class SMSubscriber {
 public:
  // Subscribes at once (see pov::tix::Subscriber for the failures).
  SMSubscriber(const kor::vux::Uri& endpoint, SMAdapter& sm,
               std::optional<std::map<std::string, std::string>> properties = std::nullopt)
      : m_sm(sm),
        m_subscriber(
            endpoint,
            [this](kor::vux::ps::Subscriber<TOPIC_TYPE>& subscriber, const kor::vux::ps::DataEvent<TOPIC_TYPE>& event) {
              Callback(subscriber, event);
            },
            std::move(properties)) {
    LOG4CPLUS_TRACE(GetLogger(), SourceBaseName(__FILE__) << " SMSubscriber " << __LINE__);
  }

  SMSubscriber(const SMSubscriber&) = delete;
  SMSubscriber& operator=(const SMSubscriber&) = delete;

  // The handler of every delivered event (middleware thread).
  void Callback(kor::vux::ps::Subscriber<TOPIC_TYPE>& /*subscriber*/,
                const kor::vux::ps::DataEvent<TOPIC_TYPE>& event) {
    LOG4CPLUS_TRACE(GetLogger(), SourceBaseName(__FILE__) << " Callback " << __LINE__);
    if (!event.isValid()) {
      LOG4CPLUS_WARN(GetLogger(), "Received invalid data!");
      return;
    }
    LOG4CPLUS_DEBUG(GetLogger(), "Received topic, posting event to SM via ASIO.");
    std::shared_ptr<const AnyEvent> posted = std::make_shared<EVENT_TYPE>(event.getData());
    m_sm.PostEvent(std::move(posted));
  }

 private:
  // Declared before the subscriber: a sample delivered while the subscriber
  // is still being built already finds the adapter, and the subscription
  // ends (member destruction runs backwards) before the adapter reference goes.
  SMAdapter& m_sm;
  tix::Subscriber<TOPIC_TYPE> m_subscriber;
};

}  // namespace pov
