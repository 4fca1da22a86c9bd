#include <qe/outbox/Outbox.hpp>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/vux/VuxException.hpp>
#include <pov/EventRecord.hpp>
#include <qe/logtext/LogText.hpp>
#include <tixRimoException.hpp>

#include "Makings.hpp"
#include "OutboxLog.hpp"
#include "StoreFailures.hpp"

namespace qe::outbox {

namespace {

namespace rr = kor::rimo::redis;
using Clock = Outbox::Clock;
using kor::rimo::WriteResult;

long long Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "1 write", "2 writes".
std::string Count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Tenths(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// The first connection attempt after a failed one comes this much later,
// doubling up to Settings::maxBackoff.
constexpr std::chrono::milliseconds kFirstBackoff{100};
// A store is said silent after one time-out without a reply, and the
// connection is given up after this many.
constexpr int kTimeOutsBeforeGivingUp = 10;
// Round trips in a row above a quarter of the time-out that make the store
// slow, and below an eighth of it that make it in time again.
constexpr int kSlowRoundTrips = 2;
constexpr int kFastRoundTrips = 3;
// The shortest pause between two looks of the keeper.
constexpr std::chrono::milliseconds kMinKeeperPeriod{1000};
// Commands formatted for an exchange before what is formatted goes out.
constexpr std::size_t kSendEvery = 16;
// A burst of writes (a daemon's cycle) is taken whole once no write has come
// for this long, or after the longer time at most.
constexpr std::chrono::microseconds kGatherGap{10};
constexpr std::chrono::microseconds kGatherLimit{1000};
// The values of one script call at most: a round of more is cut into calls
// of this many, all pipelined, so a backlog of large cycles leaves in one
// exchange. A script call costs the server a fixed part and more per value
// than plain commands; the plain form costs a round trip per round
// (rimo_cycle_bench).
constexpr std::size_t kScriptedRound = 32;
// The backlog said (Settings::backlogAge) has caught up once nothing waits
// longer than this.
constexpr auto kCaughtUp = std::chrono::seconds(1);

// One turn of the writer's short wait for the rest of a burst. Not
// std::this_thread::yield: on a busy machine that hands the core to another
// runnable process for the rest of its time slice, milliseconds, far longer
// than the wait itself.
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// What is pending for one point.
struct Outbox::PointRecord {
  // The latest value the store took (a write-back writes it), and its
  // place: a value taken before it is superseded.
  std::optional<kor::rimo::StoredValue> stored;
  std::uint64_t storedSeq = 0;
  // A value the store refused (or a later one of the point that it has not
  // taken yet), written again every retry period until it takes it.
  std::optional<Entry> again;
  // The store refused its making: its look-up or its creation.
  enum class Refused { No, LookUp, Creation } refused = Refused::No;
};

Outbox::Outbox(std::shared_ptr<kor::rimo::RedisStore> store, Settings settings)
    : store_(std::move(store)),
      settings_(settings),
      endpoint_(rr::Endpoint(store_->address())),
      coalesceAt_(settings.bound),
      connection_(store_->address()),
      makings_(std::make_unique<Makings>(*this)) {
  interruptFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { WriterLoop(); });
}

Outbox::~Outbox() {
  End(Clock::now());
  if (interruptFd_ >= 0) ::close(interruptFd_);
}

// ---------------------------------------------------------------- the store's operations

// Reads, locks, raw values and point records go to the Redis store on the
// caller's thread, each bounded by its time-out.
std::string Outbox::Describe() const { return store_->Describe(); }
bool Outbox::PointExists(const std::string& path) { return store_->PointExists(path); }
bool Outbox::CreatePoint(const std::string& path, std::int32_t type) { return store_->CreatePoint(path, type); }
std::optional<std::int32_t> Outbox::PointType(const std::string& path) { return store_->PointType(path); }
void Outbox::RemovePoint(const std::string& path) { store_->RemovePoint(path); }
void Outbox::WriteDataLocation(const std::string& path, const kor::rimo::StoredValue& value) {
  store_->WriteDataLocation(path, value);
}
std::optional<kor::rimo::StoredValue> Outbox::ReadValue(const std::string& path) { return store_->ReadValue(path); }
std::int32_t Outbox::WriteRaw(const std::string& alias, const std::string& path, const std::string& key,
                              std::string_view bytes, std::int64_t sliceSetting, const kor::rimo::StoreExpiry& policy) {
  return store_->WriteRaw(alias, path, key, bytes, sliceSetting, policy);
}
void Outbox::ExpireOldRaw(const std::string& alias, const std::string& path, const kor::rimo::StoreExpiry& policy) {
  store_->ExpireOldRaw(alias, path, policy);
}
std::optional<std::string> Outbox::ReadRaw(const std::string& alias, const std::string& path, const std::string& key) {
  return store_->ReadRaw(alias, path, key);
}
std::string Outbox::Lock(const std::string& path, std::chrono::milliseconds acquireTimeout,
                         std::chrono::milliseconds lease) {
  return store_->Lock(path, acquireTimeout, lease);
}
bool Outbox::Unlock(const std::string& path, const std::string& id) { return store_->Unlock(path, id); }

void Outbox::WriteValue(const std::string& path, kor::rimo::StoredValue value, const kor::rimo::StoreExpiry& /*policy*/,
                        std::optional<kor::rimo::Announcement> announcement) {
  Take(kor::rimo::StoreWrite{path, std::move(value), std::move(announcement)});
}

void Outbox::Publish(const std::string& channel, std::string_view bytes) {
  kor::rimo::StoreWrite write;
  write.announcement = kor::rimo::Announcement{channel, std::string(bytes)};
  Take(std::move(write));
}

void Outbox::Take(kor::rimo::StoreWrite write) {
  Entry entry;
  entry.write = std::move(write);
  // The sink is the writer thread's own: it is read there only.
  if (OnWriterThread() && sink_) {
    entry.making = sink_->owner;
    entry.seq = sink_->seq;
    entry.acceptedAt = sink_->acceptedAt;
    sink_->to->push_back(std::move(entry));
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.accepted;
    return;
  }
  Accept(std::move(entry));
}

void Outbox::Make(std::shared_ptr<Making> making) {
  Entry entry;
  entry.kind = Entry::Kind::Making;
  entry.making = std::move(making);
  Accept(std::move(entry));
}

void Outbox::Later(const std::shared_ptr<Making>& making, std::function<void()> write) {
  Entry entry;
  entry.kind = Entry::Kind::Later;
  entry.making = making;
  entry.later = std::move(write);
  entry.coalesceKey = "later " + std::to_string(reinterpret_cast<std::uintptr_t>(making.get()));
  Accept(std::move(entry));
}

void Outbox::WriteInto(std::deque<Entry>& to, std::shared_ptr<Making> owner, std::uint64_t seq, Clock::time_point at,
                       const std::function<void()>& write) {
  sink_ = Sink{&to, std::move(owner), seq, at};
  try {
    write();
  } catch (...) {
    sink_.reset();
    throw;
  }
  sink_.reset();
}

void Outbox::RefuseEnded(const char* what) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.refusedAfterTheEnd;
  }
  throw kor::rimo::TixRimoStorageError(std::string("cannot ") + what + " the live-value database at " + endpoint_ +
                                       ": its outbox has ended");
}

void Outbox::Accept(Entry entry) {
  std::string said;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_) {
      entry.seq = ++nextSeq_;
      entry.acceptedAt = Clock::now();
      if (entry.kind == Entry::Kind::Making) {
        entry.making->seq_ = entry.seq;
        entry.making->acceptedAt_ = entry.acceptedAt;
      }
      if (entry.kind != Entry::Kind::Making) ++counts_.accepted;
      queue_.push_back(std::move(entry));
      if (queue_.size() > coalesceAt_) Coalesce(said);
      queued_.store(queue_.size(), std::memory_order_release);
      lastAccepted_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      // One wake-up per burst: the writes after the first find the writer
      // awake, or about to take them. It is woken after the lock is given
      // up, so that it does not wake only to wait for the lock.
      const bool wake = idle_;
      idle_ = false;
      lock.unlock();
      if (wake) wake_.notify_all();
      if (!said.empty()) POV_LOG_EVENT_WARN(Logger(), said);
      return;
    }
  }
  // After the end nothing is sent: not by the writer, which has gone, and
  // not on the caller's thread, which never waits on the store.
  RefuseEnded(entry.kind == Entry::Kind::Making ? "make a point in" : "write to");
}

// Past the bound only the newest entry of each key waits; messages and
// makings stay, but the oldest messages go when they alone are too many.
void Outbox::Coalesce(std::string& said) {
  std::unordered_set<std::string> seen;
  std::deque<Entry> kept;
  std::uint64_t values = 0;
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    const std::string& key = it->Key();
    if (!key.empty() && !seen.insert(key).second) {
      ++values;
      continue;
    }
    kept.push_front(std::move(*it));
  }
  std::uint64_t messages = 0;
  for (auto it = kept.begin(); kept.size() > settings_.bound && it != kept.end();) {
    if (it->kind == Entry::Kind::Write && it->write.path.empty()) {
      it = kept.erase(it);
      ++messages;
    } else {
      ++it;
    }
  }
  queue_.swap(kept);
  coalesceAt_ = std::max(settings_.bound, 2 * queue_.size());
  counts_.coalesced += values;
  counts_.messagesDropped += messages;
  spellCoalesced_ += values;
  spellMessagesDropped_ += messages;
  if (coalescing_) return;
  coalescing_ = true;
  said = "The live-value database at " + endpoint_ + " does not keep up: more than " +
         std::to_string(settings_.bound) + " writes wait; from now on only the latest value of each point waits (" +
         Count(values, "older value", "older values") + " dropped" +
         (messages > 0 ? ", " + Count(messages, "message", "messages") + " on other channels dropped" : std::string()) +
         ")";
}

// ---------------------------------------------------------------- health

void Outbox::Ping() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!OnWriterThread()) {
    wake_.wait_until(lock, Clock::now() + store_->address().timeout,
                     [&] { return health_ != Health::Unknown || ended_; });
  }
  switch (health_) {
    case Health::InTime:
    case Health::Late:
      return;
    case Health::Silent:
      throw kor::rimo::TixRimoStorageError("the live-value database at " + endpoint_ +
                                           " does not answer: " + silentWhy_);
    case Health::Unknown:
      break;
  }
  throw kor::vux::TimeoutException("the live-value database at " + endpoint_ + " did not answer within " +
                                   std::to_string(store_->address().timeout.count()) + " ms");
}

void Outbox::SetHealth(Health health) {
  std::lock_guard<std::mutex> lock(mutex_);
  health_ = health;
  wake_.notify_all();
}

Outbox::Health Outbox::CurrentHealth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return health_;
}

void Outbox::Silent(const std::string& why, bool unauthenticated) {
  slowRun_ = 0;
  fastRun_ = 0;
  const std::string text = StoreTextIn(why);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    silentWhy_ = text;
  }
  SetHealth(Health::Silent);
  if (unauthenticated) {
    // The client says a refused authentication, once, with the server's
    // text, and again when it lets the client in: a store that lets nobody
    // in is not also one that does not answer.
    if (spell_ != Spell::Silent) spell_ = Spell::Unauthenticated;
    return;
  }
  if (spell_ != Spell::Silent) {
    spell_ = Spell::Silent;
    POV_LOG_EVENT_WARN(Logger(),
                       "The live-value database at " << endpoint_ << " does not answer: " << qe::logtext::LogText(text));
  } else {
    LOG4CPLUS_DEBUG(Logger(), "The live-value database at " << endpoint_ << " does not answer: " << qe::logtext::LogText(text));
  }
}

void Outbox::RoundTrip(Clock::duration took) {
  const auto timeout = store_->address().timeout;
  const auto slow = timeout / 4;
  const auto fast = timeout / 8;
  const bool late = took > slow;
  const auto saySlow = [&] {
    spell_ = Spell::Slow;
    POV_LOG_EVENT_WARN(Logger(), "The live-value database at " << endpoint_ << " is slow: a round trip took "
                                                                << Millis(took) << " ms (slow above " << Millis(slow)
                                                                << " ms, a quarter of the " << timeout.count()
                                                                << " ms time-out)");
  };
  const Health health = CurrentHealth();
  if (health == Health::Unknown || health == Health::Silent) {
    // The first answer, or the first after an outage, which is said at
    // once: the store answers again, and is slow when it is.
    slowRun_ = late ? 1 : 0;
    fastRun_ = 0;
    if (spell_ == Spell::Silent) {
      if (late) {
        // Whether it is slow, the next round trip tells: this one may have
        // waited out the outage (a store stopped where it was).
        spell_ = Spell::Answering;
        POV_LOG_EVENT_INFO(Logger(), "The live-value database at " << endpoint_ << " answers again");
      } else {
        spell_ = Spell::None;
        POV_LOG_EVENT_INFO(Logger(), "The live-value database at " << endpoint_ << " answers in time again");
      }
    } else if (spell_ == Spell::Unauthenticated) {
      spell_ = Spell::None;
    }
    SetHealth(late ? Health::Late : Health::InTime);
    return;
  }
  if (late) {
    fastRun_ = 0;
    if (++slowRun_ < kSlowRoundTrips) return;
    if (spell_ == Spell::None || spell_ == Spell::Answering) saySlow();
    if (health == Health::InTime) SetHealth(Health::Late);
    return;
  }
  slowRun_ = 0;
  if (health == Health::InTime) return;
  if (took < fast && ++fastRun_ >= kFastRoundTrips) {
    fastRun_ = 0;
    SetHealth(Health::InTime);
    if (spell_ != Spell::None) {
      spell_ = Spell::None;
      POV_LOG_EVENT_INFO(Logger(), "The live-value database at " << endpoint_ << " answers in time again");
    }
  }
}

// ---------------------------------------------------------------- the writer thread

Clock::time_point Outbox::EndAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ending_ ? endAt_ : Clock::time_point::max();
}

void Outbox::Interrupt() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(interruptFd_, &one, sizeof one);
}

void Outbox::Failed(const rr::RedisError& error) {
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, settings_.maxBackoff);
  nextConnect_ = Clock::now() + backoff_;
  if (EndAt() == Clock::time_point::max()) Silent(error.what(), error.kind() == rr::ErrorKind::Authentication);
}

bool Outbox::Connect() {
  try {
    connection_.Open(std::min(Clock::now() + store_->address().timeout, EndAt()), interruptFd_);
  } catch (const rr::RedisError& e) {
    Failed(e);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.connects;
  }
  // A new connection asks the store again whether it runs the script (a
  // server restarted with scripting, a user given the right).
  scripts_ = true;
  // The verdict comes with the first exchange answered on it, which also
  // ends the back-off.
  return true;
}

// The one wait of the writer: every exchange with the store goes through
// it (writes, the makings' steps, a PING, the keeper's commands).
bool Outbox::Exchange(std::vector<Ask>& asks, std::deque<Entry>& writes, bool takeMore) {
  if (!connection_.IsOpen()) return false;
  // The batch of `writes` (a deque: what the batch points into stays where
  // it is when writes join).
  std::optional<kor::rimo::RedisStore::WriteBatch> batch;
  const auto pointers = [&](std::size_t from) {
    std::vector<const kor::rimo::StoreWrite*> out;
    for (std::size_t i = from; i < writes.size(); ++i) out.push_back(&writes[i].write);
    return out;
  };
  if (!writes.empty()) batch.emplace(pointers(0), scripts_ ? kScriptedRound : 0);
  // Writes that came meanwhile join while the exchange is short: a store
  // that answers late ends each exchange, so that its round trips are
  // judged. Only when nothing older waits elsewhere to be sent (it would be
  // overtaken), and only writes (a making or a later write waits for the
  // next exchange).
  const auto more = [&] {
    const std::size_t before = writes.size();
    std::deque<Entry> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (!queue_.empty() && queue_.front().kind == Entry::Kind::Write) {
        taken.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      queued_.store(queue_.size(), std::memory_order_release);
    }
    for (auto& e : taken) Route(std::move(e), writes);
    if (writes.size() > before) batch->Extend(pointers(before));
  };

  // Every command sent carries its completion, in the order sent: the
  // commands asked, then the batch's, whose replies go to the batch.
  using Completion = std::function<void(rr::Reply&)>;
  const Completion toBatch = [&](rr::Reply& reply) { batch->Answer(reply); };
  std::deque<const Completion*> due;

  const auto timeout = store_->address().timeout;
  const auto start = Clock::now();
  auto lastProgress = start;
  bool saidSilent = false;
  // The round trips judged: each group of commands handed to the socket
  // together, from then until the reply to its last command, when it did
  // not overlap the group judged before it (a delay that holds several
  // groups in flight is one slow round trip, not several in a row).
  struct Group {
    Clock::time_point sentAt;
    std::size_t last;  // commands sent up to and with its last
  };
  std::deque<Group> groups;
  std::size_t sent = 0, answered = 0;
  Clock::time_point lastJudged{};
  const auto append = [&](const std::vector<rr::Argv>& commands, const Completion* single) {
    if (commands.empty()) return;
    // The first commands leave while the rest are formatted: the store
    // works on them meanwhile.
    const auto now = Clock::now();
    std::size_t appended = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      connection_.Append(commands[i]);
      due.push_back(single != nullptr ? single : &asks[i].answer);
      if (++appended % kSendEvery == 0) connection_.Send();
    }
    sent += commands.size();
    groups.push_back(Group{now, sent});
  };
  bool ok = true;
  try {
    std::vector<rr::Argv> asked;
    asked.reserve(asks.size());
    for (const auto& ask : asks) asked.emplace_back(ask.argv.begin(), ask.argv.end());
    append(asked, nullptr);
    for (;;) {
      if (batch) append(batch->TakeCommands(), &toBatch);
      connection_.Send();
      bool progress = false;
      while (answered < sent) {
        auto reply = connection_.TakeReply();
        if (!reply) break;
        const auto now = Clock::now();
        if (++answered == groups.front().last) {
          if (groups.front().sentAt >= lastJudged) {
            RoundTrip(now - groups.front().sentAt);
            lastJudged = now;
          }
          groups.pop_front();
        }
        const Completion* completion = due.front();
        due.pop_front();
        try {
          // An announcement may come due with a reply to the batch: it
          // leaves at once.
          (*completion)(*reply);
        } catch (const std::exception& e) {
          POV_LOG_EVENT_ERROR(Logger(), "A reply of the live-value database at "
                                            << endpoint_ << " could not be taken: " << qe::logtext::LogText(e.what()));
        }
        progress = true;
        lastProgress = now;
        saidSilent = false;
      }
      if (progress) continue;
      if (answered == sent && (!batch || batch->Done())) break;
      if (takeMore && batch && batch->AllSent() && Clock::now() - start < timeout / 8) {
        more();
        if (!batch->AllSent()) continue;
      }
      const auto endAt = EndAt();
      const auto silentAt = lastProgress + timeout;
      const auto giveUpAt = lastProgress + kTimeOutsBeforeGivingUp * timeout;
      const auto until = std::min(saidSilent ? giveUpAt : silentAt, endAt);
      const auto event = connection_.Wait(until, interruptFd_);
      if (event == rr::Connection::Event::Interrupted) {
        std::uint64_t drained = 0;
        [[maybe_unused]] const ssize_t n = ::read(interruptFd_, &drained, sizeof drained);
        continue;
      }
      if (event != rr::Connection::Event::TimedOut) continue;
      const auto now = Clock::now();
      if (now >= endAt) throw rr::RedisError(rr::ErrorKind::Timeout, "the process ends");
      if (!saidSilent && now >= silentAt) {
        // A frozen server that is resumed answers on this connection: the
        // writer waits on, the store said silent meanwhile.
        Silent("no answer within the " + std::to_string(timeout.count()) + " ms time-out", false);
        saidSilent = true;
      } else if (now >= giveUpAt) {
        throw rr::RedisError(rr::ErrorKind::Timeout,
                             "no answer within " + std::to_string(kTimeOutsBeforeGivingUp) + " time-outs");
      }
    }
  } catch (const rr::RedisError& e) {
    connection_.Close();
    Failed(e);
    ok = false;
  }
  if (batch) ScriptRefused(*batch);
  if (!ok) {
    // What the store answered whole is done; the rest waits again (a store
    // of it may have been made already: it is made once more).
    const std::size_t completed = batch ? batch->Completed() : 0;
    std::deque<Entry> done(std::make_move_iterator(writes.begin()),
                           std::make_move_iterator(writes.begin() + static_cast<std::ptrdiff_t>(completed)));
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(completed));
    if (completed > 0) {
      Results(done, std::vector<WriteResult>(batch->Results().begin(),
                                             batch->Results().begin() + static_cast<std::ptrdiff_t>(completed)));
    }
    return false;
  }
  // An answered exchange: the store lets the writer in and answers.
  backoff_ = std::chrono::milliseconds(0);
  lastAnswer_ = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.exchanges;
  }
  if (batch) {
    Results(writes, batch->Results());
    writes.clear();
  }
  return true;
}

void Outbox::Probe() {
  std::vector<Ask> asks{Ask{{"PING"}, [](rr::Reply&) {}}};
  std::deque<Entry> none;
  Exchange(asks, none, false);
}

void Outbox::Results(std::deque<Entry>& writes, const std::vector<WriteResult>& results) {
  bool clean = true;
  std::uint64_t stored = 0, refused = 0, superseded = 0;
  for (std::size_t i = 0; i < writes.size() && i < results.size(); ++i) {
    Entry& entry = writes[i];
    kor::rimo::StoreWrite& w = entry.write;
    const WriteResult& result = results[i];
    const std::string& path = w.path;
    const bool value = !path.empty() && result.outcome != WriteResult::Outcome::Refused &&
                       result.outcome != WriteResult::Outcome::Superseded;
    if (value) {
      ++stored;
      PointRecord& point = points_[path];
      if (entry.seq >= point.storedSeq || entry.kind == Entry::Kind::Restore) {
        // The exchange is over: its values are not read again.
        point.stored = std::move(w.value);
        point.storedSeq = std::max(point.storedSeq, entry.seq);
      }
      if (point.again && point.again->seq <= entry.seq) point.again.reset();
    }
    if (entry.kind == Entry::Kind::Restore && !value) writeBackRefused_ = true;
    if (entry.making) {
      // A making's own write: the making says what became of it.
      if (result.outcome == WriteResult::Outcome::Refused) ++refused;
      entry.making->Wrote(result);
      continue;
    }
    if (result.outcome == WriteResult::Outcome::Refused) {
      clean = false;
      ++refused;
      const std::string cause = CauseOf(result.text);
      if (valueRefusals_[cause]++ == 0) {
        POV_LOG_EVENT_WARN(Logger(), "The live-value database at "
                                         << endpoint_ << " refused to store "
                                         << (path.empty() ? "a message on " + w.announcement->channel : path) << ": "
                                         << qe::logtext::LogText(Said(result.text))
                                         << (path.empty() ? std::string()
                                                          : "; the latest value of each point it refuses is written "
                                                            "again until it takes it"));
      }
      if (!path.empty() && entry.kind == Entry::Kind::Write) {
        PointRecord& point = points_[path];
        if (entry.seq >= point.storedSeq && (!point.again || point.again->seq <= entry.seq)) {
          point.again = std::move(entry);
        }
        if (nextRetry_ == Clock::time_point{}) nextRetry_ = Clock::now() + settings_.retryPeriod;
      }
      continue;
    }
    if (result.outcome == WriteResult::Outcome::Superseded) {
      // A later value of the point was stored first: it counts as merged.
      ++superseded;
      continue;
    }
    if (result.outcome == WriteResult::Outcome::AnnouncementRefused) {
      clean = false;
      const std::string cause = "announcement " + CauseOf(result.text);
      if (valueRefusals_[cause]++ == 0) {
        POV_LOG_EVENT_WARN(Logger(), "The live-value database at " << endpoint_ << " stored " << path
                                                                    << " but refused to publish its announcement: "
                                                                    << qe::logtext::LogText(Said(result.text)));
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.stored += stored;
    counts_.refused += refused;
    counts_.coalesced += superseded;
  }
  if (clean) EndRefusalSpellIfOver();
}

// A refusal spell ends when the store has taken everything it refused: the
// latest value of every refused point, and every point whose look-up it
// refused.
void Outbox::EndRefusalSpellIfOver() {
  if (valueRefusals_.empty()) return;
  for (const auto& [path, point] : points_) {
    if (point.again || point.refused == PointRecord::Refused::LookUp) return;
  }
  std::string text;
  for (const auto& [cause, count] : valueRefusals_) {
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
  }
  valueRefusals_.clear();
  POV_LOG_EVENT_INFO(Logger(), "The live-value database at " << endpoint_ << " stores what it refused again (refused before: "
                                                             << qe::logtext::LogText(text) << ")");
}

bool Outbox::Refusing() const {
  return makings_->Refused() || std::any_of(points_.begin(), points_.end(), [](const auto& p) {
           return p.second.again || p.second.refused != PointRecord::Refused::No;
         });
}

void Outbox::ScriptRefused(const kor::rimo::RedisStore::WriteBatch& batch) {
  if (batch.ScriptsRun() > 0 && scripts_) scriptRefusalSaid_ = false;
  const auto& text = batch.ScriptRefused();
  if (!text) return;
  // The same writes go by plain commands on this connection from now on;
  // the next connection asks again.
  scripts_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.scriptRefusals;
  }
  if (scriptRefusalSaid_) {
    LOG4CPLUS_DEBUG(Logger(), "The live-value database at " << endpoint_ << " refused the writer's script again: "
                                                            << qe::logtext::LogText(*text));
    return;
  }
  scriptRefusalSaid_ = true;
  POV_LOG_EVENT_WARN(Logger(), "The live-value database at " << endpoint_ << " refused to run the writer's script ("
                                                             << qe::logtext::LogText(*text)
                                                             << "): its writes go by plain commands");
}

void Outbox::SayMakingRefused(const Making& making, const std::string& text, const std::string& failing, bool creation,
                              log4cplus::Logger& logger) {
  const std::string cause = CauseOf(text);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.refused;
  }
  PointRecord& point = points_[making.Path()];
  if (creation) {
    point.refused = PointRecord::Refused::Creation;
    if (creationRefusals_[cause]++ == 0) {
      POV_LOG_EVENT_ERROR(logger, qe::logtext::LogText(failing));
    } else {
      LOG4CPLUS_DEBUG(logger, qe::logtext::LogText(failing));
    }
    return;
  }
  point.refused = PointRecord::Refused::LookUp;
  if (valueRefusals_[cause]++ == 0) {
    POV_LOG_EVENT_WARN(Logger(), "The live-value database at " << endpoint_ << " refused to look up " << making.Full()
                                                               << ": " << qe::logtext::LogText(Said(text))
                                                               << "; the latest value of each point it refuses is "
                                                                  "written again until it takes it");
  }
}

void Outbox::SayMakingOver(const Making& making, bool made, log4cplus::Logger& logger) {
  const auto found = points_.find(making.Path());
  if (found == points_.end()) return;
  const auto was = found->second.refused;
  found->second.refused = PointRecord::Refused::No;
  if (was == PointRecord::Refused::Creation) {
    const bool anyLeft = std::any_of(points_.begin(), points_.end(), [](const auto& p) {
      return p.second.refused == PointRecord::Refused::Creation;
    });
    if (!anyLeft) {
      std::string text;
      for (const auto& [cause, count] : creationRefusals_) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
      }
      creationRefusals_.clear();
      if (made) {
        POV_LOG_EVENT_INFO(logger, "Created data point " << making.Full() << " at last: the live-value database at "
                                                         << endpoint_ << " took every creation it refused (refused before: "
                                                         << qe::logtext::LogText(text) << ")");
      }
    }
  }
  if (was == PointRecord::Refused::LookUp) EndRefusalSpellIfOver();
}

// ---------------------------------------------------------------- a round

void Outbox::Route(Entry entry, std::deque<Entry>& writes) {
  if (makings_->Hold(entry)) return;
  const std::string& path = entry.write.path;
  if (!path.empty() && !entry.making) {
    const auto point = points_.find(path);
    if (point != points_.end()) {
      // Never over a newer value of the point that the store took (a value
      // sent again after a refusal, a time-out or a making).
      if (entry.seq < point->second.storedSeq) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.coalesced;
        return;
      }
      // A newer value takes the place of one kept to be written again.
      auto& again = point->second.again;
      if (again && again->seq < entry.seq) again.reset();
    }
  }
  writes.push_back(std::move(entry));
}

void Outbox::Round(std::deque<Entry>& taken) {
  const auto now = Clock::now();
  const auto endAt = EndAt();
  const bool retry = nextRetry_ != Clock::time_point{} && now >= nextRetry_;
  if (retry) nextRetry_ = Clock::time_point{};
  // The makings taken first: a write accepted after one of them, of its
  // point, waits behind it.
  for (auto& e : taken) {
    if (e.kind == Entry::Kind::Making) makings_->Take(std::move(e.making));
  }
  std::deque<Entry> writes;
  {
    // What waits since earlier rounds goes first, in the order accepted:
    // what the makings wrote and let go, and, when their time has come, the
    // values the store refused.
    std::deque<Entry> held = makings_->Released();
    if (retry) {
      for (auto& [path, point] : points_) {
        if (point.again) {
          held.push_back(std::move(*point.again));
          point.again.reset();
        }
      }
    }
    std::stable_sort(held.begin(), held.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
    for (auto& e : held) Route(std::move(e), writes);
  }
  for (auto& e : taken) {
    if (e.kind == Entry::Kind::Write) {
      Route(std::move(e), writes);
    } else if (e.kind == Entry::Kind::Later) {
      std::deque<Entry> made;
      makings_->Later(std::move(e), made);
      for (auto& m : made) Route(std::move(m), writes);
    }
  }
  taken.clear();
  // The keeper's write-back goes last: each point's latest value.
  for (auto& restore : restores_) {
    const auto newest = std::find_if(writes.rbegin(), writes.rend(), [&](const Entry& e) {
      return e.kind == Entry::Kind::Write && e.write.path == restore.write.path;
    });
    if (newest != writes.rend()) restore.write.value = newest->write.value;
    writes.push_back(std::move(restore));
  }
  restores_.clear();
  // The keeper's commands and the makings' steps, one each, all in this
  // exchange. Near the end a store not in time makes no point any more
  // (its round trips would not fit).
  std::vector<Ask> asks;
  asks.swap(keeperAsks_);
  const bool writingBack = std::exchange(writeBackDue_, false);
  makings_->Commands(asks, retry, endAt == Clock::time_point::max() || CurrentHealth() == Health::InTime);
  if (writes.empty() && asks.empty()) {
    makings_->Settle();
    Progress();
    return;
  }
  const bool sent = now < endAt && Exchange(asks, writes, true);
  // The write-back is said once the store took all of it.
  if (sent && writingBack && !writeBackRefused_) {
    std::lock_guard<std::mutex> looking(keeperMutex_);
    if (keeper_.writtenBack) keeper_.writtenBack();
  }
  if (!sent) {
    // Not sent, or not answered whole: the makings start again, and the
    // keeper looks again; the writes wait first in line again.
    makings_->Unanswered(writes);
    std::deque<Entry> again;
    for (auto& e : writes) {
      if (e.kind != Entry::Kind::Restore) again.push_back(std::move(e));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = again.rbegin(); it != again.rend(); ++it) queue_.push_front(std::move(*it));
    queued_.store(queue_.size(), std::memory_order_release);
  }
  makings_->Settle();
  Progress();
}

bool Outbox::WriterHasWork() const {
  if (!keeperAsks_.empty() || !restores_.empty()) return true;
  // Near the end a store not in time makes no point any more.
  return makings_->HaveWork(EndAt() == Clock::time_point::max() || CurrentHealth() == Health::InTime);
}

// The oldest of what waits on the writer: Flush counts up to just before
// it, and its age says whether the store falls behind.
void Outbox::Progress() {
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  Clock::time_point since = Clock::time_point::max();
  std::size_t waiting = 0;
  const auto note = [&](std::uint64_t seq, Clock::time_point at, bool holdsFlush) {
    if (holdsFlush) oldest = std::min(oldest, seq);
    since = std::min(since, at);
    ++waiting;
  };
  makings_->Waiting(note);
  // A value the store refused waits for it too; Flush does not wait for it.
  for (const auto& [path, point] : points_) {
    if (point.again) note(point.again->seq, point.again->acceptedAt, false);
  }
  Health health;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) {
      note(queue_.front().seq, queue_.front().acceptedAt, true);
      waiting += queue_.size() - 1;
    }
    doneSeq_ = oldest == std::numeric_limits<std::uint64_t>::max() ? nextSeq_ : oldest - 1;
    health = health_;
  }
  finished_.notify_all();
  // The backlog: said when the oldest write waiting is older than the
  // setting while the store answers (a store that does not is said
  // already), and its end once nothing, held writes and refused ones
  // included, waits longer than a second.
  const auto now = Clock::now();
  const auto age = since == Clock::time_point::max() ? Clock::duration::zero() : now - since;
  if (!behind_) {
    if (age > settings_.backlogAge && health != Health::Silent) {
      behind_ = Seconds(age);
      POV_LOG_EVENT_WARN(Logger(), "The live-value database at "
                                       << endpoint_ << " falls behind: the oldest of " << Count(waiting, "write", "writes")
                                       << " waiting for it was taken " << Tenths(Seconds(age)) << " s ago");
    }
    return;
  }
  behind_ = std::max(*behind_, Seconds(age));
  if (age < kCaughtUp) {
    POV_LOG_EVENT_INFO(Logger(), "The live-value database at " << endpoint_
                                                               << " has caught up: nothing waits for it longer than a "
                                                                  "second (the oldest write waited "
                                                               << Tenths(*behind_) << " s at most)");
    behind_.reset();
  }
}

// ---------------------------------------------------------------- the keeper

void Outbox::Keep(Keeper keeper) {
  std::lock_guard<std::mutex> looking(keeperMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_ = std::move(keeper);
  nextLook_ = Clock::time_point{};
  wake_.notify_all();
}

void Outbox::LookIfDue() {
  // A check or a write-back still goes with the next exchange.
  if (!keeperAsks_.empty() || writeBackDue_) return;
  std::unique_lock<std::mutex> looking(keeperMutex_);
  Keeper keeper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!keeper_.look || (health_ != Health::InTime && health_ != Health::Late)) return;
    if (nextLook_ != Clock::time_point{} && Clock::now() < nextLook_) return;
    keeper = keeper_;
  }
  if (Refusing()) {
    // The store refuses something: the retries are in charge until it
    // takes it.
    std::lock_guard<std::mutex> lock(mutex_);
    nextLook_ = Clock::now() + kMinKeeperPeriod;
    return;
  }
  std::chrono::milliseconds period = kMinKeeperPeriod;
  try {
    period = std::max(keeper.period(), kMinKeeperPeriod);
  } catch (const std::exception&) {
    // the shortest period
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nextLook_ = Clock::now() + period;
  }
  bool check = false;
  try {
    // What a look says records what it did.
    const pov::EventRecord events;
    check = keeper.look();
  } catch (const std::exception& e) {
    LOG4CPLUS_DEBUG(Logger(), "The keeper could not look now: " << qe::logtext::LogText(e.what()));
  }
  if (check) CheckOwned();
}

// One presence check of everything owned, in the next exchange, on the
// writer's own connection: a store that has gone (or restarted) is said
// there, before anything would be written back. What is missing is written
// back in the exchange after it: the records where they are missing, then
// the latest value of each point, without a new announcement.
void Outbox::CheckOwned() {
  const auto held = owned_.Held();
  if (held.values.empty()) return;
  std::vector<std::string> described, metadata;
  for (const auto& [path, description] : held.descriptions) described.push_back(path);
  for (const auto& instance : held.metadata) metadata.push_back(instance->getInstanceName());
  kor::rimo::steps::CheckPresent(
      keeperAsks_, held.values, described, metadata, [this](kor::rimo::steps::Presence& presence) {
        if (!presence.ok()) {
          LOG4CPLUS_DEBUG(Logger(), "The keeper cannot tell what the live-value database at "
                                        << endpoint_ << " holds: "
                                        << qe::logtext::LogText(presence.refused.value_or(presence.unreadable.value_or(""))));
        }
        if (presence.ok() && !presence.all) WriteBack();
      });
}

void Outbox::WriteBack() {
  writeBackDue_ = true;
  writeBackRefused_ = false;
  const auto held = owned_.Held();
  kor::rimo::steps::RestoreRecords(keeperAsks_, held.metadata, held.descriptions,
                                   [this](kor::rimo::steps::Ended& ended) {
                                     if (ended.ok()) return;
                                     writeBackRefused_ = true;
                                     LOG4CPLUS_DEBUG(Logger(), "The live-value database at "
                                                                   << endpoint_ << " did not take the records written back: "
                                                                   << qe::logtext::LogText(
                                                                          ended.refused.value_or(ended.unreadable.value_or(""))));
                                   });
  for (const auto& path : held.values) {
    const auto point = points_.find(path);
    if (point == points_.end() || !point->second.stored) continue;
    Entry entry;
    entry.kind = Entry::Kind::Restore;
    entry.write.path = path;
    entry.write.value = *point->second.stored;
    restores_.push_back(std::move(entry));
  }
}

// ---------------------------------------------------------------- the loop

void Outbox::Gather() {
  const auto limit = Clock::now() + kGatherLimit;
  for (;;) {
    const auto now = Clock::now();
    // Relaxed: a write seen late only ends the wait early.
    const auto last = Clock::time_point(Clock::duration(lastAccepted_.load(std::memory_order_relaxed)));
    if (now - last >= kGatherGap || now >= limit || queued_.load(std::memory_order_acquire) >= settings_.bound) {
      return;
    }
    Pause();
  }
}

void Outbox::WriterLoop() {
  writerId_.store(std::this_thread::get_id());
  pthread_setname_np(pthread_self(), "RimoOutbox");
  for (;;) {
    {
      const bool owing = WriterHasWork();
      std::unique_lock<std::mutex> lock(mutex_);
      if (ending_ && (Clock::now() >= endAt_ || (queue_.empty() && !owing))) break;
      if (ending_) {
        // The end was said (Interrupt): the waits below are bounded by it.
        std::uint64_t drained = 0;
        [[maybe_unused]] const ssize_t n = ::read(interruptFd_, &drained, sizeof drained);
      }
    }
    if (!connection_.IsOpen()) {
      if (Clock::now() < nextConnect_) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_until(lock, std::min(nextConnect_, ending_ ? endAt_ : Clock::time_point::max()),
                         [&] { return ending_ && Clock::now() >= endAt_; });
        continue;
      }
      if (!Connect()) continue;
    }
    // No spinning for a next write once an exchange is over: the caller that
    // the exchange has just woken may share the writer's core, and would wait
    // for the spin to end. Writes that come during an exchange join it.
    std::deque<Entry> batch;
    bool ending = false;
    const bool owed = WriterHasWork();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty() && !owed && !ending_ && health_ == Health::InTime) {
        // Nothing to send: the writer sleeps until a write comes, a retry
        // or a look is due, or it is time to ask whether the store is still
        // there.
        auto until = lastAnswer_ + settings_.presencePeriod;
        if (nextRetry_ != Clock::time_point{}) until = std::min(until, nextRetry_);
        if (keeper_.look) until = std::min(until, nextLook_);
        idle_ = true;
        // A keeper given meanwhile looks at once.
        wake_.wait_until(lock, until, [&] {
          return !queue_.empty() || ending_ || Clock::now() >= until || (keeper_.look && nextLook_ < until);
        });
        idle_ = false;
      }
      ending = ending_;
    }
    // The first write of a burst (a daemon's cycle) waits for the rest: the
    // cycle leaves as one round.
    if (burstOver_ && !ending && queued_.load(std::memory_order_acquire) > 0) Gather();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(queue_);
      queued_.store(0, std::memory_order_release);
    }
    const bool retryDue = nextRetry_ != Clock::time_point{} && Clock::now() >= nextRetry_;
    const bool worked = !batch.empty() || owed || retryDue;
    Round(batch);
    burstOver_ = queued_.load(std::memory_order_acquire) == 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (coalescing_ && queue_.empty() && !makings_->HaveWork(false)) {
        coalescing_ = false;
        const std::string text = "The live-value database at " + endpoint_ + " has taken everything that waited: " +
                                 Count(spellCoalesced_, "older value", "older values") +
                                 (spellMessagesDropped_ > 0
                                      ? " and " + Count(spellMessagesDropped_, "message", "messages") +
                                            " on other channels"
                                      : std::string()) +
                                 (spellCoalesced_ + spellMessagesDropped_ == 1 ? " was" : " were") +
                                 " dropped while it did not keep up";
        spellCoalesced_ = 0;
        spellMessagesDropped_ = 0;
        coalesceAt_ = settings_.bound;
        lock.unlock();
        POV_LOG_EVENT_INFO(Logger(), text);
      }
    }
    if (!connection_.IsOpen()) continue;
    LookIfDue();
    if (worked || !connection_.IsOpen() || WriterHasWork()) continue;
    // A store not (yet) in time is asked again when there is nothing to
    // send; one in time is asked once per presence period, so that a store
    // that has gone is noticed while the daemon has nothing to write.
    if (CurrentHealth() != Health::InTime || Clock::now() - lastAnswer_ >= settings_.presencePeriod) Probe();
  }
  connection_.Close();
  std::lock_guard<std::mutex> lock(mutex_);
  writerDone_ = true;
  finished_.notify_all();
}

bool Outbox::Flush(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = nextSeq_;
  if (idle_) wake_.notify_all();
  return finished_.wait_until(lock, deadline, [&] { return doneSeq_ >= target || ended_; }) && doneSeq_ >= target;
}

void Outbox::End(Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || ending_) return;
    ending_ = true;
    endAt_ = deadline;
    wake_.notify_all();
  }
  Interrupt();
  {
    // A round trip of the writer that outlasts the end is cut short, with
    // every one after it.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!finished_.wait_until(lock, deadline, [&] { return writerDone_; })) {
      lock.unlock();
      store_->client().EndWaits();
    }
  }
  if (thread_.joinable()) thread_.join();
  // The writer has ended: what it held is read here. A point not made
  // counts as one write, with its adapter's writes that waited for it.
  std::uint64_t unsent = makings_->Clear();
  for (auto& [path, point] : points_) unsent += point.again ? 1 : 0;
  // Nothing is kept or made any more; the points' handles hold the store
  // that is this outbox.
  points_.clear();
  keeperAsks_.clear();
  restores_.clear();
  owned_.Clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : queue_) unsent += e.kind == Entry::Kind::Restore ? 0 : 1;
    queue_.clear();
    queued_.store(0, std::memory_order_release);
    counts_.unsent = unsent;
    ended_ = true;
    wake_.notify_all();
    finished_.notify_all();
  }
  if (unsent > 0) {
    POV_LOG_EVENT_WARN(Logger(), Count(unsent, "write", "writes") << " to the live-value database at " << endpoint_
                                                                  << (unsent == 1 ? " was" : " were")
                                                                  << " not sent before the end");
  }
}

Counts Outbox::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

}  // namespace qe::outbox
