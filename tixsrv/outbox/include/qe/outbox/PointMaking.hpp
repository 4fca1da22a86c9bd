#pragma once
// The points of adapters' first writes, made on the outbox's writer thread
// (src/Makings.hpp, README.md): the adapter's first write of a key is taken
// as a making of its point (Outbox::Make), so the writer never waits for it
// and no write waits for it but the key's own. The records of the points
// being made live here, keyed by adapter and key; the adapter takes a
// point's handle into its own cache with its first write after the point is
// made, and its writes of the key in between follow the making
// (Outbox::Later). A making given up (a point of another type, a value its
// metadata refuses) is said once, and the adapter's next write of the key
// starts again.
//
// UseOutboxes installs it as the point maker of the process's adapters
// (pov::tix::SetPointMaker). Thread-safe: adapters on any thread take and
// forget records under one mutex; the makings run on the writer thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <pov/tix/RimoAdapter.hpp>

namespace qe::outbox {

class Making;

class AdapterPoints final : public pov::tix::PointMaker {
 public:
#define QE_OUTBOX_TAKE(T)                                                                                    \
  bool Take(pov::tix::RimoAdapter& adapter, const std::string& key, const T& value, std::int64_t timestamp, \
            std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>& handle) override;
  QE_OUTBOX_TAKE(std::string)
  QE_OUTBOX_TAKE(int)
  QE_OUTBOX_TAKE(double)
  QE_OUTBOX_TAKE(float)
  QE_OUTBOX_TAKE(bool)
#undef QE_OUTBOX_TAKE
  void Forget(const pov::tix::RimoAdapter& adapter) noexcept override;

  // Points being made (tests).
  std::size_t Count() const;

 private:
  template <typename T>
  bool TakeTyped(pov::tix::RimoAdapter& adapter, const std::string& key, const T& value, std::int64_t timestamp,
                 std::shared_ptr<kor::rimo::TixRimoDataPoint<T>>& handle);

  using Key = std::pair<const pov::tix::RimoAdapter*, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<Making>> making_;
};

}  // namespace qe::outbox
