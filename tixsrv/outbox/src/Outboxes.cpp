#include <qe/outbox/Outboxes.hpp>

#include <mutex>
#include <vector>

#include <kor/rimo/rimoBackend.hpp>
#include <pov/tix/RimoAdapter.hpp>
#include <qe/outbox/PointMaking.hpp>

namespace qe::outbox {

namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

// Every outbox made, as long as anyone uses it.
std::vector<std::weak_ptr<Outbox>>& made() {
  static std::vector<std::weak_ptr<Outbox>> all;
  return all;
}

}  // namespace

void UseOutboxes(Settings settings) {
  kor::rimo::SetRedisStoreMaker([settings](std::shared_ptr<kor::rimo::redis::RedisClient> client) {
    auto outbox = std::make_shared<Outbox>(std::make_shared<kor::rimo::RedisStore>(std::move(client)), settings);
    std::lock_guard<std::mutex> lock(mutex());
    auto& all = made();
    std::erase_if(all, [](const std::weak_ptr<Outbox>& o) { return o.expired(); });
    all.push_back(outbox);
    return outbox;
  });
  // The adapters' first writes are made on the writer thread of the outbox
  // that is the process's store.
  if (!std::dynamic_pointer_cast<AdapterPoints>(pov::tix::GetPointMaker())) {
    pov::tix::SetPointMaker(std::make_shared<AdapterPoints>());
  }
}

std::shared_ptr<Outbox> ProcessOutbox() { return std::dynamic_pointer_cast<Outbox>(kor::rimo::InstalledStore()); }

void EndOutboxes(std::chrono::milliseconds within) {
  std::vector<std::shared_ptr<Outbox>> live;
  {
    std::lock_guard<std::mutex> lock(mutex());
    for (const auto& o : made()) {
      if (auto outbox = o.lock()) live.push_back(outbox);
    }
  }
  const auto deadline = Outbox::Clock::now() + within;
  for (const auto& outbox : live) outbox->End(deadline);
}

}  // namespace qe::outbox
