#pragma once
// The points of adapters' first writes, made on the outbox's writer thread:
// the adapter's first write of a key (its existence check, look-up or
// creation) runs there in the write's place in the queue, so the writer
// never waits for it. The records of the points being made live here, keyed
// by adapter and key; the adapter takes a point's handle into its own cache
// with its first write after the point is made, and its writes of the key in
// between follow the making in the queue.
//
// The look-up or creation goes to the store at once (Outbox::JobWrites::
// AtOnce); the value, and the adapter's later writes of the key, go in their
// place in the queue like any accepted write. A creation takes its time
// stamps from when its first write was accepted (kor::rimo::
// DeferredCreation), so that the point's stamps never go back.
//
// A making that fails because of the store (no answer in time, a refusal, a
// lost connection) is tried again every retry period with the latest value
// written meanwhile; a refusal is said once per cause and spell (a creation's
// with its ERROR "Failing to create data point ...", Outbox::PointRefused).
// One that fails otherwise (a point of another type, a value its metadata
// refuses) is said once (WARN, the key and the text) and the adapter's next
// write of the key starts again.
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

class PointBeingMade;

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
  std::map<Key, std::shared_ptr<PointBeingMade>> making_;
};

}  // namespace qe::outbox
