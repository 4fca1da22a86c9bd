#include <gan/frame/MirrorKeeper.hpp>

#include <pthread.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <gan/frame/ProgramDataContext.hpp>
#include <kor/vux/Uri.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <tixRimo.hpp>

namespace gan::frame {

bool MirroredPointPresent(pov::tix::RimoAdapter& adapter, const std::string& key) {
  if (!adapter.GetRimoInstance()) adapter.Connect();
  const std::shared_ptr<kor::rimo::TixRimo> rimo = adapter.GetRimoInstance();
  if (!rimo) throw std::runtime_error("no live-value database access point");
  return rimo->DataPointExists(kor::vux::Uri(key));
}

MirrorKeeper::MirrorKeeper(Hooks hooks) : m_hooks(std::move(hooks)) {}

MirrorKeeper::~MirrorKeeper() { Stop(); }

void MirrorKeeper::Start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_thread.joinable() || m_stop) return;
  m_thread = std::thread([this] { Run(); });
}

void MirrorKeeper::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void MirrorKeeper::Run() {
  pthread_setname_np(pthread_self(), "MirrorKeeper");
  for (;;) {
    std::chrono::milliseconds period{1000};
    try {
      period = m_hooks.period();
    } catch (const std::exception&) {
      // keeps the last default
    }
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_wake.wait_for(lock, period, [this] { return m_stop; })) return;
    }
    if (!m_armed.load(std::memory_order_acquire)) continue;
    try {
      if (!m_hooks.present()) {
        m_hooks.restore();
        m_restores.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (const std::exception&) {
      // The store cannot tell now; the next look asks again.
    }
  }
}

}  // namespace gan::frame
