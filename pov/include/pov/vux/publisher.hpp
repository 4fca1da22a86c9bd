#pragma once
// The framework's typed topic publisher: built once per topic from an
// endpoint address and optional middleware properties, it hands out sample
// objects and publishes them. It owns the middleware's publisher and nothing
// else: no queue, no thread, no lock. A publisher is used by the thread that
// built it.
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
#include <kor/vux/ps/Publisher.hpp>
#include <kor/vux/ps/QoS.hpp>
#include <pov/Assert.hpp>
#include <pov/Logger.hpp>
#include <pov/sourceBaseName.hpp>

namespace pov::tix {
namespace publisher_detail {

// The base name of this header, for the entry records.
constexpr const char* SourceBaseName() { return pov::SourceBaseName(__FILE__); }

}  // namespace publisher_detail

template <typename TOPIC_TYPE>
class Publisher {
 public:
  // Asks the process-wide middleware factory for the middleware serving the
  // endpoint's scheme and makes a publisher of TOPIC_TYPE there with the
  // default quality of service and the properties (none: an empty map).
  // The middleware's exceptions pass unchanged; a middleware that makes no
  // publisher fails the framework assertion (pov::Exception).
  Publisher(const kor::vux::Uri& endpoint, std::optional<std::map<std::string, std::string>> properties) {
    LOG4CPLUS_TRACE(GetLogger(), publisher_detail::SourceBaseName() << " " << "Publisher" << " " << __LINE__);
    kor::vux::TixFactory& factory = kor::vux::TixFactory::getInstance();
    {
      const std::map<std::string, std::string> props =
          properties ? *properties : std::map<std::string, std::string>();
      const kor::vux::Uri uri(endpoint);
      std::shared_ptr<kor::vux::Vux> vux = factory.getVux(uri);
      using Traits = kor::vux::VuxTypeTraits<TOPIC_TYPE, true>;
      middlewarePublisher = vux->template createPublisher<TOPIC_TYPE>(
          std::string(Traits::libraryName), std::string(Traits::name), uri, kor::vux::ps::qos::QoS::DEFAULT, props);
    }
    pov::Assert(static_cast<bool>(middlewarePublisher), publisher_detail::SourceBaseName(), "Publisher", __LINE__);
  }

  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  ~Publisher() {
    LOG4CPLUS_TRACE(GetLogger(), publisher_detail::SourceBaseName() << " " << "~Publisher" << " " << __LINE__);
    middlewarePublisher.reset();
  }

  // A new sample made by the middleware's publisher; may be empty (the
  // caller checks).
  std::shared_ptr<TOPIC_TYPE> CreateTopic() const {
    LOG4CPLUS_TRACE(GetLogger(), publisher_detail::SourceBaseName() << " " << "CreateTopic" << " " << __LINE__);
    return middlewarePublisher->createSample();
  }

  // Sends the sample without waiting on a full queue. Middleware exceptions
  // reach the caller.
  void Publish(const TOPIC_TYPE& sample) {
    LOG4CPLUS_TRACE(GetLogger(), publisher_detail::SourceBaseName() << " " << "Publish" << " " << __LINE__);
    middlewarePublisher->publish(sample, 0L);
  }

 private:
  std::unique_ptr<kor::vux::ps::Publisher<TOPIC_TYPE>> middlewarePublisher;
};

}  // namespace pov::tix
