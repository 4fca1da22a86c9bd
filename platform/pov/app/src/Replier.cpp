#include <pov/tix/Replier.hpp>

#include <thread>

#include <pov/Exception.hpp>
#include <povExceptionHelper.hpp>
#include <qe/logtext/LogText.hpp>

namespace pov::tix {

Replier::Replier(const std::string& uri) {
  try {
    m_server = std::make_unique<kor::vux::rr::Server>(uri);
  } catch (const std::exception& e) {
    POV_THROW("Cannot serve requests on " + qe::logtext::WithoutUserInfo(uri) + ": " + e.what());
  }
}

Replier::~Replier() = default;

std::string Replier::GetEndpoint() const { return m_server ? m_server->getEndpoint() : std::string(); }

void Replier::Flush(std::chrono::milliseconds timeout) const {
  if (!m_server) {
    return;
  }
  // A reply completed just now is handed to the server's thread through its
  // inbox: give it a moment even when the counters look settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto stats = m_server->getStats();
    if (stats.okReplies + stats.errorReplies >= stats.requests) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace pov::tix
