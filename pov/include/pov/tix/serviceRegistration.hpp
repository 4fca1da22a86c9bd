/*
 * Holds the template body of Replier::RegisterService, which hands a service to the replier's
 * server under a name, together with the library and type names that the middleware type traits
 * give for the service type.
 */
#pragma once
// Registration of a command service with the application's request replier.
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/rr/RrEntity.hpp>
#include <pov/Assert.hpp>
#include <pov/Logger.hpp>
#include <pov/rejectHandler.hpp>
#include <pov/tix/Replier.hpp>

namespace pov::tix {

template <typename SERVICE_TYPE>
void Replier::RegisterService(const std::string& name, std::shared_ptr<SERVICE_TYPE> service) {
  POV_TRACE_ENTRY();
  // A replier without a server fails this framework assertion before any registration is tried.
  pov::Assert(m_server != nullptr, __FILE__, __func__, __LINE__);
  m_server->registerService(name, std::shared_ptr<kor::vux::rr::RrEntity>(service),
                            kor::vux::VuxTypeTraits<SERVICE_TYPE, false>::libraryName,
                            kor::vux::VuxTypeTraits<SERVICE_TYPE, false>::name);
  LOG4CPLUS_DEBUG(GetLogger(), "Registered service <" << name << ">");
}

}  // namespace pov::tix
