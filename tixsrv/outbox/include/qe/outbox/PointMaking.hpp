#pragma once
// The points of adapters' first writes, made on the outbox's writer thread:
// the adapter's first write of a key is taken as a making of its point
// (Outbox::Make), which looks the point up or creates it there, so the
// writer never waits for it and no write waits for it but the key's own. The
// records of the points being made live here, keyed by adapter and key; the
// adapter takes a point's handle into its own cache with its first write
// after the point is made, and its writes of the key in between follow the
// making (Outbox::Later).
//
// The steps of every making under way go to the store together, one step
// each in every exchange of the writer, beside the other writes: a look-up
// (the point, its description, its type, the metadata instances), then for
// a new point the default metadata instances a new or emptied store lacks,
// its description, the point, its metadata's default value and
// notification; the creation message and the value follow with the writes.
// A creation takes its time stamps from when its first write was accepted,
// so that the point's stamps never go back.
//
// A making that fails because the store did not answer starts again with
// the next exchange; one the store refuses is said once per cause and spell
// (a creation's with its ERROR "Failing to create data point ...") and
// tried again every retry period, what it stored itself removed, with the
// latest value written meanwhile. One that fails otherwise (a point of
// another type, a value its metadata refuses) is said once (WARN, the key
// and the text) and the adapter's next write of the key starts again.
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
