/*
 * Watches the live-value store from a thread of its own: every period it asks the look hook, by
 * default CheckOwnedRecords, whether owned records had to be written back, counting looks and
 * restores. Start launches the thread once; Stop ends it for good, waking the wait and cutting
 * short store waits through the stop flag the wait budget reads.
 */
#include <gan/frame/MirrorKeeper.hpp>

#include <pthread.h>

#include <exception>
#include <memory>
#include <utility>

#include <gan/frame/ProgramDataContext.hpp>
#include <kor/rimo/ownedPoints.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <kor/rimo/storeWork.hpp>

namespace gan::frame {

namespace {

// What one check found.
struct LookResult {
  bool wroteBack = false;
};

}  // namespace

bool StoreAnswers() {
  const auto store = kor::rimo::InstalledStore();
  return store && store->Answering();
}

// Pings first, so the answer reflects a fresh exchange; a failed ping counts as not answering.
bool StoreAnswersAgain() {
  const auto store = kor::rimo::InstalledStore();
  if (!store) return false;
  try {
    store->Ping();
  } catch (const std::exception&) {
    return false;
  }
  return store->Answering();
}

bool CheckOwnedRecords() {
  // Shared between the job and this caller, so the result lives as long as either needs it.
  auto result = std::make_shared<LookResult>();
  auto job = kor::rimo::SubmitStoreJob("keeper: owned records", result, [result] {
    result->wroteBack = false;
    if (!kor::rimo::OwnedPoints::AllPresent()) {
      kor::rimo::OwnedPoints::WriteBack();
      result->wroteBack = true;
    }
  });
  const auto mine = std::static_pointer_cast<LookResult>(job->state);
  try {
    if (!kor::rimo::AwaitStoreJob(job)) return false;
  } catch (const std::exception&) {
    // The store cannot tell now; the next look asks again.
    return false;
  }
  // True only when records were missing and the job wrote them back; a job that fails or cannot
  // finish gives false.
  return mine->wroteBack;
}

MirrorKeeper::MirrorKeeper(Hooks hooks) : m_hooks(std::move(hooks)) {}

MirrorKeeper::~MirrorKeeper() { Stop(); }

void MirrorKeeper::Start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A keeper already running or once stopped is never started again.
  if (m_thread.joinable() || m_stop) return;
  m_thread = std::thread([this] { Run(); });
}

void MirrorKeeper::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_stopping.store(true, std::memory_order_release);
  m_wake.notify_all();
  // Stop called from the keeper's own thread cannot join itself, so it only sets the flags.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void MirrorKeeper::Run() {
  pthread_setname_np(pthread_self(), "MirrorKeeper");
  for (;;) {
    // 1000 ms unless the period hook answers; a throwing hook keeps this default for the cycle.
    std::chrono::milliseconds period{1000};
    try {
      period = m_hooks.period();
    } catch (const std::exception&) {
      // keeps the default
    }
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_wake.wait_for(lock, period, [this] { return m_stop; })) return;
    }
    // Before arming, cycles only wait: neither a look nor the look count happens.
    if (!m_armed.load(std::memory_order_acquire)) continue;
    try {
      // The budget ties store waits in the look to m_stopping, so Stop does not wait out a slow
      // store.
      kor::rimo::WaitBudget budget(kor::rimo::WaitBudget::ForCommand(), &m_stopping);
      if (m_hooks.look()) m_restores.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception&) {
      // The store cannot tell now; the next look asks again.
    }
    m_looks.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace gan::frame
