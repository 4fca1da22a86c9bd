#include "Makings.hpp"

#include <algorithm>

#include <log4cplus/loggingmacros.h>

#include <qe/logtext/LogText.hpp>

#include "OutboxLog.hpp"

namespace qe::outbox {

Making::Making(Outbox& outbox, std::string path, std::string full)
    : outbox_(outbox), path_(std::move(path)), full_(std::move(full)) {}

Making::~Making() = default;

void Making::Write(const std::function<void()>& write, bool own) {
  outbox_.WriteInto(outbox_.makings_->released_, own ? shared_from_this() : nullptr, seq_, acceptedAt_, write);
}

void Making::SayRefused(const std::string& text, const std::string& failing, bool creation,
                        log4cplus::Logger& logger) {
  outbox_.SayMakingRefused(*this, text, failing, creation, logger);
}

void Making::SayOver(bool made, log4cplus::Logger& logger) { outbox_.SayMakingOver(*this, made, logger); }

void Makings::Take(std::shared_ptr<Making> making) {
  Point& point = points_[making->Path()];
  point.queue.push_back(std::move(making));
}

bool Makings::Hold(Entry& entry) {
  if (entry.kind != Entry::Kind::Write || entry.write.path.empty()) return false;
  const auto point = points_.find(entry.write.path);
  if (point == points_.end() || point->second.queue.empty()) return false;
  const Making& making = *point->second.queue.front();
  const auto stage = making.stage();
  // A making's own writes are in its place; later ones wait for it.
  if ((stage == Making::Stage::Asking || stage == Making::Stage::Writing) && entry.seq > making.seq_) {
    point->second.held.push_back(std::move(entry));
    return true;
  }
  return false;
}

void Makings::Later(Entry entry, std::deque<Entry>& writes) {
  Making& making = *entry.making;
  if (making.stage() != Making::Stage::Done) {
    if (making.stage() == Making::Stage::Parked) {
      // The store refuses the point: its latest value waits, as a refused
      // value does.
      making.later_.clear();
      making.superseded_ = true;
    } else {
      // Past the bound only the latest write of a making waits.
      std::lock_guard<std::mutex> lock(outbox_.mutex_);
      if (outbox_.coalescing_) {
        outbox_.counts_.coalesced += making.later_.size();
        making.later_.clear();
      }
    }
    making.later_.push_back(Making::LaterWrite{entry.seq, entry.acceptedAt, std::move(entry.later)});
    return;
  }
  if (!making.Made()) return;  // given up: the adapter's next write starts again
  try {
    outbox_.WriteInto(writes, nullptr, entry.seq, entry.acceptedAt, entry.later);
  } catch (const std::exception& e) {
    LOG4CPLUS_DEBUG(Logger(), "A later write of " << making.Full() << " failed: " << qe::logtext::LogText(e.what()));
  }
}

void Makings::Commands(std::vector<kor::rimo::steps::Command>& asks, bool retry, bool asking) {
  asked_.clear();
  for (auto& [path, point] : points_) {
    if (point.queue.empty()) continue;
    const std::shared_ptr<Making>& making = point.queue.front();
    if (making->stage() == Making::Stage::Parked && retry) making->Restart();
    if (making->stage() != Making::Stage::Asking || !asking) continue;
    asked_.push_back(making);
    making->awaiting_ = true;
    making->Ask(asks);
  }
}

void Makings::Unanswered(std::deque<Entry>& writes) {
  for (const auto& making : asked_) {
    if (!making->awaiting_) continue;
    making->awaiting_ = false;
    making->Restart();
  }
  asked_.clear();
  // A making's own write goes with it: it is made again.
  for (auto it = writes.begin(); it != writes.end();) {
    if (!it->making) {
      ++it;
      continue;
    }
    if (it->making->stage() == Making::Stage::Writing) it->making->Restart();
    it = writes.erase(it);
  }
}

void Makings::Settle() {
  asked_.clear();
  for (auto it = points_.begin(); it != points_.end();) {
    Point& point = it->second;
    while (!point.queue.empty() && point.queue.front()->stage() == Making::Stage::Done) {
      const std::shared_ptr<Making> done = point.queue.front();
      point.queue.pop_front();
      // The adapter's writes while the point was made (once it is made),
      // and other writers' held behind the making, go in their places; what
      // came after the next making of the point waits behind that one.
      std::deque<Entry> after;
      if (done->Made()) {
        for (auto& later : done->later_) {
          try {
            outbox_.WriteInto(after, nullptr, later.seq, later.acceptedAt, later.write);
          } catch (const std::exception& e) {
            LOG4CPLUS_DEBUG(Logger(), "A later write of " << done->Full() << " failed: " << qe::logtext::LogText(e.what()));
          }
        }
      }
      done->later_.clear();
      for (auto& e : point.held) after.push_back(std::move(e));
      point.held.clear();
      std::stable_sort(after.begin(), after.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
      const std::uint64_t upTo =
          point.queue.empty() ? std::numeric_limits<std::uint64_t>::max() : point.queue.front()->seq_;
      for (auto& e : after) (e.seq < upTo ? released_ : point.held).push_back(std::move(e));
    }
    if (!point.queue.empty() && point.queue.front()->stage() == Making::Stage::Parked) {
      // A making the store refuses holds no other writer's value of the
      // point: a newer value stored meanwhile supersedes what it keeps.
      for (auto& e : point.held) released_.push_back(std::move(e));
      point.held.clear();
      if (outbox_.nextRetry_ == Clock::time_point{}) outbox_.nextRetry_ = Clock::now() + outbox_.settings_.retryPeriod;
    }
    if (point.queue.empty()) {
      for (auto& e : point.held) released_.push_back(std::move(e));
      it = points_.erase(it);
    } else {
      ++it;
    }
  }
}

std::deque<Entry> Makings::Released() {
  std::deque<Entry> out;
  out.swap(released_);
  return out;
}

bool Makings::HaveWork(bool asking) const {
  if (!released_.empty()) return true;
  if (!asking) return false;
  return std::any_of(points_.begin(), points_.end(), [](const auto& p) {
    return !p.second.queue.empty() && p.second.queue.front()->stage() == Making::Stage::Asking;
  });
}

bool Makings::Refused() const {
  return std::any_of(points_.begin(), points_.end(), [](const auto& p) {
    return !p.second.queue.empty() && p.second.queue.front()->stage() == Making::Stage::Parked;
  });
}

void Makings::Waiting(const std::function<void(std::uint64_t, Clock::time_point, bool)>& note) const {
  for (const auto& e : released_) note(e.seq, e.acceptedAt, true);
  for (const auto& [path, point] : points_) {
    for (const auto& e : point.held) note(e.seq, e.acceptedAt, true);
    for (const auto& making : point.queue) {
      if (making->stage() == Making::Stage::Done) continue;
      const bool sending = making->stage() != Making::Stage::Parked;
      if (!making->superseded_) note(making->seq_, making->acceptedAt_, sending);
      for (const auto& later : making->later_) note(later.seq, later.acceptedAt, sending);
    }
  }
}

std::uint64_t Makings::Clear() {
  std::uint64_t unsent = released_.size();
  for (const auto& [path, point] : points_) {
    unsent += point.held.size();
    for (const auto& making : point.queue) {
      if (making->stage() != Making::Stage::Done) unsent += 1 + making->later_.size();
    }
  }
  // The makings hold their access point, the points' handles the store that
  // is this outbox.
  points_.clear();
  released_.clear();
  asked_.clear();
  return unsent;
}

}  // namespace qe::outbox
