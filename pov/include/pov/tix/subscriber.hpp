#pragma once
// The framework's typed topic subscriber: built from an endpoint address, a
// handler and optional middleware properties, it subscribes at once and
// delivers every sample to the handler on the middleware's thread until it
// is destroyed. There is no separate start or stop.
//
// It owns the middleware's subscriber and the subscription. Destruction ends
// the subscription first, which waits for a handler call in flight, and only
// then releases the middleware subscriber, so a handler never runs on a
// subscriber that is gone.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Uri.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/ps/DataEvent.hpp>
#include <kor/vux/ps/DataEventFilter.hpp>
#include <kor/vux/ps/QoS.hpp>
#include <kor/vux/ps/Subscriber.hpp>
#include <kor/vux/ps/Subscription.hpp>
#include <pov/Assert.hpp>
#include <pov/Logger.hpp>
#include <pov/sourceBaseName.hpp>

namespace pov::tix {

template <typename TOPIC_TYPE>
class Subscriber {
 public:
  // Called on the middleware's delivery thread for every event, valid or not.
  using TopicHandler_t =
      std::function<void(kor::vux::ps::Subscriber<TOPIC_TYPE>&, const kor::vux::ps::DataEvent<TOPIC_TYPE>&)>;

  // Subscribes to TOPIC_TYPE at `endpoint` with the default quality of
  // service and `properties` (none: an empty map), with an accept-all
  // filter. The middleware's exceptions pass unchanged; a middleware that
  // makes no subscriber or no subscription fails the framework assertion
  // (pov::Exception).
  Subscriber(const kor::vux::Uri& endpoint, TopicHandler_t handler,
             std::optional<std::map<std::string, std::string>> properties = std::nullopt) {
    LOG4CPLUS_TRACE(GetLogger(), SourceBaseName(__FILE__) << " Subscriber " << __LINE__);
    {
      const std::map<std::string, std::string> props =
          properties ? *properties : std::map<std::string, std::string>();
      // The middleware handle is only needed to make the subscriber.
      std::shared_ptr<kor::vux::Vux> vux = kor::vux::TixFactory::getInstance().getVux(endpoint);
      using Traits = kor::vux::VuxTypeTraits<TOPIC_TYPE, true>;
      m_subscriber = vux->template createSubscriber<TOPIC_TYPE>(
          std::string(Traits::libraryName), std::string(Traits::name), endpoint, kor::vux::ps::qos::QoS::DEFAULT, props);
    }
    pov::Assert(static_cast<bool>(m_subscriber), "Subscriber", "Subscriber", __LINE__);
    m_subscription = m_subscriber->subscribeAsync(kor::vux::ps::DataEventFilter<TOPIC_TYPE>(), std::move(handler));
    pov::Assert(static_cast<bool>(m_subscription), "Subscriber", "Subscriber", __LINE__);
    LOG4CPLUS_DEBUG(GetLogger(), "Subscriber registered async.");
  }

  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  ~Subscriber() {
    LOG4CPLUS_TRACE(GetLogger(), SourceBaseName(__FILE__) << " ~Subscriber " << __LINE__);
    // The order matters: the subscription still calls into the subscriber.
    m_subscription.reset();
    m_subscriber.reset();
  }

 private:
  std::unique_ptr<kor::vux::ps::Subscriber<TOPIC_TYPE>> m_subscriber;
  std::unique_ptr<kor::vux::ps::Subscription> m_subscription;
};

}  // namespace pov::tix
