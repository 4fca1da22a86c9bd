#pragma once
// The application's request replier: the request/reply server bound to
// "cfg/req_endpoint", with which command services are registered.
#include <chrono>
#include <memory>
#include <string>

#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/rr/Server.hpp>

namespace pov::tix {

class Replier {
 public:
  // Binds `uri` ("yrk.rr://HOST:PORT/"). A bind failure throws pov::Exception.
  explicit Replier(const std::string& uri);
  ~Replier();
  Replier(const Replier&) = delete;
  Replier& operator=(const Replier&) = delete;

  // Serves `service` under `name` (kor::vux::rr::RrEntity is a base of
  // SERVICE_TYPE; kor::vux::VuxTypeTraits<SERVICE_TYPE, false> names it).
  template <typename SERVICE_TYPE>
  void RegisterService(const std::string& name, std::shared_ptr<SERVICE_TYPE> service);

  // The middleware server (null only after Release).
  kor::vux::rr::Server* GetServer() const { return m_server.get(); }
  // "tcp://127.0.0.1:12081".
  std::string GetEndpoint() const;

  // Waits up to `timeout` until every reply that is ready has been sent.
  void Flush(std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<kor::vux::rr::Server> m_server;
};

}  // namespace pov::tix

#include <pov/tix/serviceRegistration.hpp>
