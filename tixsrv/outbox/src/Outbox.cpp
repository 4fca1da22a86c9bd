#include <qe/outbox/Outbox.hpp>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <unordered_set>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/rimo/pointRecords.hpp>
#include <kor/vux/VuxException.hpp>
#include <pov/EventRecord.hpp>
#include <qe/logtext/LogText.hpp>
#include <tixRimoException.hpp>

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
// A round of at most this many values is one call of the server-side
// script, a larger one a pipeline of plain commands. Where the two cost
// about the same with the store on a core of its own: a script call costs
// the server a fixed part and more per value than plain commands, the plain
// form a second wave of commands, a round trip (rimo_cycle_bench,
// "outbox/plain": 0.8 at 8 values, 1.0 at 32).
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

struct Outbox::Entry {
  enum class Kind {
    Write,    // a value with its announcement, or (empty path) a message
    Restore,  // the latest value of a point, written back without an announcement
    Making,   // a point to be made for an adapter's first write of a key
    Later,    // an adapter's later write of a key whose point is being made
  };
  Kind kind = Kind::Write;
  kor::rimo::StoreWrite write;
  // Making: the making; Later: the making it follows; Write: the making that
  // made it for itself (its result goes there), or none.
  std::shared_ptr<qe::outbox::Making> making;
  std::function<void()> later;  // Later: the write, made once the point is made
  std::string coalesceKey;      // Restore and Later; a Write's key is its path
  std::uint64_t seq = 0;        // its place among what was accepted
  Clock::time_point acceptedAt{};

  const std::string& Key() const { return kind == Kind::Write ? write.path : coalesceKey; }
};

// What is pending for one point.
struct Outbox::PointRecord {
  // The latest value the store took (a write-back writes it), and its
  // place: a value taken before it is superseded.
  std::optional<kor::rimo::StoredValue> stored;
  std::uint64_t storedSeq = 0;
  // A value the store refused (or a later one of the point that it has not
  // taken yet), written again every retry period until it takes it.
  std::optional<Entry> again;
  // The point's makings for adapters: the first one under way, the others
  // behind it in the order taken.
  std::deque<std::shared_ptr<qe::outbox::Making>> makings;
  // Writes of the point taken while its making was under way: they follow
  // it, each in its place (another writer's value of the point waits for
  // the point that an adapter makes).
  std::deque<Entry> held;
  // The store refused its making: its look-up or its creation.
  enum class Refused { No, LookUp, Creation } refused = Refused::No;
};

// ---------------------------------------------------------------- Making

Making::Making(Outbox& outbox, std::string path, std::string full)
    : outbox_(outbox), path_(std::move(path)), full_(std::move(full)) {}

Making::~Making() = default;

void Making::Write(const std::function<void()>& write, bool own) {
  outbox_.WriteInto(Outbox::Sink{&outbox_.next_, own ? shared_from_this() : nullptr, seq_, acceptedAt_}, write);
}

void Making::Refused(const std::string& text, bool creation, log4cplus::Logger& logger) {
  outbox_.PointRefused(*this, text, creation, logger);
}

void Making::Settled(bool made, log4cplus::Logger& logger) { outbox_.PointSettled(*this, made, logger); }

// ---------------------------------------------------------------- the outbox

Outbox::Outbox(std::shared_ptr<kor::rimo::RedisStore> store, Settings settings)
    : store_(std::move(store)),
      settings_(settings),
      endpoint_(rr::Endpoint(store_->address())),
      coalesceAt_(settings.bound),
      connection_(store_->address()) {
  interruptFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { WriterLoop(); });
}

Outbox::~Outbox() {
  End(Clock::now());
  if (interruptFd_ >= 0) ::close(interruptFd_);
}

// ---------------------------------------------------------------- the store's operations

std::string Outbox::Describe() const { return store_->Describe(); }
bool Outbox::PointExists(const std::string& path) {
  RefuseAfterTheEnd();
  return store_->PointExists(path);
}
bool Outbox::CreatePoint(const std::string& path, std::int32_t dataType) {
  RefuseAfterTheEnd();
  return store_->CreatePoint(path, dataType);
}
std::optional<std::int32_t> Outbox::PointType(const std::string& path) {
  RefuseAfterTheEnd();
  return store_->PointType(path);
}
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
std::size_t Outbox::CountPresent(const std::vector<std::string>& paths) {
  RefuseAfterTheEnd();
  return store_->CountPresent(paths);
}

// A round trip of the writer thread (a keeper's look) that the end has
// come for stops instead of waiting.
void Outbox::RefuseAfterTheEnd() const {
  if (OnWriterThread() && Clock::now() >= EndAt()) {
    throw kor::vux::TimeoutException("the live-value database at " + endpoint_ + " is not asked any more: the end came");
  }
}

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

void Outbox::WriteInto(Sink sink, const std::function<void()>& write) {
  sink_ = std::move(sink);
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
      if (entry.kind == Entry::Kind::Write || entry.kind == Entry::Kind::Later) ++counts_.accepted;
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
      if (it->kind == Entry::Kind::Write || it->kind == Entry::Kind::Later) ++values;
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

void Outbox::Silent(const std::string& why) {
  slowRun_ = 0;
  fastRun_ = 0;
  const std::string text = StoreTextIn(why);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    silentWhy_ = text;
  }
  SetHealth(Health::Silent);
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
  Health health;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    health = health_;
  }
  if (health == Health::Unknown) {
    // The first answer: in time, or late (said once it is late twice).
    slowRun_ = took > slow ? 1 : 0;
    SetHealth(took > slow ? Health::Late : Health::InTime);
    return;
  }
  if (took > slow) {
    fastRun_ = 0;
    ++slowRun_;
    if (health == Health::InTime && slowRun_ >= kSlowRoundTrips) {
      if (spell_ == Spell::None) {
        spell_ = Spell::Slow;
        POV_LOG_EVENT_WARN(Logger(), "The live-value database at " << endpoint_ << " is slow: a round trip took "
                                                                    << Millis(took) << " ms (slow above " << Millis(slow)
                                                                    << " ms, a quarter of the " << timeout.count()
                                                                    << " ms time-out)");
      }
      SetHealth(Health::Late);
    } else if (health == Health::Silent) {
      SetHealth(Health::Late);
    }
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
  } else if (health != Health::Late) {
    SetHealth(Health::Late);
  }
}

// ---------------------------------------------------------------- the writer thread

Clock::time_point Outbox::EndAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ending_ ? endAt_ : Clock::time_point::max();
}

bool Outbox::InTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return health_ == Health::InTime;
}

void Outbox::Interrupt() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(interruptFd_, &one, sizeof one);
}

bool Outbox::Connect() {
  const auto now = Clock::now();
  try {
    connection_.Open(std::min(now + store_->address().timeout, EndAt()), interruptFd_);
  } catch (const rr::RedisError& e) {
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, settings_.maxBackoff);
    nextConnect_ = Clock::now() + backoff_;
    if (EndAt() == Clock::time_point::max()) Silent(e.what());
    return false;
  }
  backoff_ = std::chrono::milliseconds(0);
  // A new connection asks the store again whether it runs the script (a
  // server restarted with scripting, a user given the right).
  scripts_ = true;
  // The verdict comes with the first answer on the new connection.
  return true;
}

// The one wait of the writer: every exchange with the store goes through
// it (writes, the makings' steps, a PING, the keeper's presence check).
bool Outbox::Exchange(const std::vector<Command>& asks, std::vector<rr::Reply>& answers, std::deque<Entry>& writes,
                      bool takeMore) {
  answers.clear();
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
      while (!queue_.empty() &&
             (queue_.front().kind == Entry::Kind::Write || queue_.front().kind == Entry::Kind::Restore)) {
        taken.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      queued_.store(queue_.size(), std::memory_order_release);
    }
    for (auto& e : taken) Route(std::move(e), writes);
    if (writes.size() > before) batch->Extend(pointers(before));
  };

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
  const auto append = [&](const std::vector<rr::Argv>& commands) {
    if (commands.empty()) return;
    // The first commands leave while the rest are formatted: the store
    // works on them meanwhile.
    const auto now = Clock::now();
    std::size_t appended = 0;
    for (const auto& command : commands) {
      connection_.Append(command);
      if (++appended % kSendEvery == 0) connection_.Send();
    }
    sent += commands.size();
    groups.push_back(Group{now, sent});
  };
  bool ok = true;
  try {
    std::vector<rr::Argv> asked;
    asked.reserve(asks.size());
    for (const auto& command : asks) asked.emplace_back(command.begin(), command.end());
    append(asked);
    for (;;) {
      if (batch) append(batch->TakeCommands());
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
        if (answers.size() < asks.size()) {
          answers.push_back(std::move(*reply));
        } else {
          // An announcement may come due with this reply: it leaves at once.
          batch->Answer(*reply);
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
        Silent("no answer within the " + std::to_string(timeout.count()) + " ms time-out");
        saidSilent = true;
      } else if (now >= giveUpAt) {
        throw rr::RedisError(rr::ErrorKind::Timeout,
                             "no answer within " + std::to_string(kTimeOutsBeforeGivingUp) + " time-outs");
      }
    }
  } catch (const rr::RedisError& e) {
    connection_.Close();
    nextConnect_ = Clock::now();
    if (EndAt() == Clock::time_point::max()) Silent(e.what());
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

std::optional<std::vector<rr::Reply>> Outbox::Ask(const std::vector<Command>& commands) {
  if (!connection_.IsOpen() && (Clock::now() < nextConnect_ || !Connect())) return std::nullopt;
  std::vector<rr::Reply> answers;
  std::deque<Entry> none;
  if (!Exchange(commands, answers, none, false)) return std::nullopt;
  return answers;
}

void Outbox::Probe() { Ask({{"PING"}}); }

bool Outbox::Results(std::deque<Entry>& writes, const std::vector<WriteResult>& results) {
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
  return clean;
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

void Outbox::PointRefused(const Making& making, const std::string& text, bool creation, log4cplus::Logger& logger) {
  const std::string cause = CauseOf(text);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.refused;
  }
  PointRecord& point = points_[making.Path()];
  if (creation) {
    point.refused = PointRecord::Refused::Creation;
    if (creationRefusals_[cause]++ == 0) {
      POV_LOG_EVENT_ERROR(logger, "Failing to create data point " << making.Full() << ": "
                                                                  << qe::logtext::LogText(Said(text)));
    } else {
      LOG4CPLUS_DEBUG(logger, "Failing to create data point " << making.Full() << ": " << qe::logtext::LogText(text));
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

void Outbox::PointSettled(const Making& making, bool made, log4cplus::Logger& logger) {
  PointRecord& point = points_[making.Path()];
  const auto was = point.refused;
  point.refused = PointRecord::Refused::No;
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

void Outbox::Admit(Entry entry, std::deque<Entry>& writes) {
  const std::string& path = entry.write.path;
  if (entry.kind == Entry::Kind::Restore) {
    // A write-back writes the latest value taken for the point, not an
    // older one (nothing when there is none).
    const auto newest = std::find_if(writes.rbegin(), writes.rend(), [&](const Entry& e) {
      return e.kind == Entry::Kind::Write && e.write.path == path;
    });
    const auto point = points_.find(path);
    if (newest != writes.rend()) {
      entry.write.value = newest->write.value;
    } else if (point != points_.end() && point->second.stored) {
      entry.write.value = *point->second.stored;
    } else {
      return;
    }
    writes.push_back(std::move(entry));
    return;
  }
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

void Outbox::Route(Entry entry, std::deque<Entry>& writes) {
  if (entry.kind == Entry::Kind::Write && !entry.write.path.empty() && !making_.empty() &&
      making_.count(entry.write.path) != 0) {
    PointRecord& point = points_[entry.write.path];
    const auto& making = *point.makings.front();
    const auto stage = making.stage();
    if ((stage == Making::Stage::Asking || stage == Making::Stage::Writing) && entry.seq > making.seq_) {
      point.held.push_back(std::move(entry));
      return;
    }
  }
  Admit(std::move(entry), writes);
}

void Outbox::Place(Entry entry, std::deque<Entry>& writes) {
  switch (entry.kind) {
    case Entry::Kind::Write:
    case Entry::Kind::Restore:
      Route(std::move(entry), writes);
      return;
    case Entry::Kind::Making:
      return;  // taken before (Round)
    case Entry::Kind::Later: {
      Making& making = *entry.making;
      if (making.stage() != Making::Stage::Done) {
        if (making.stage() == Making::Stage::Parked) {
          // The store refuses the point: its latest value waits, as a
          // refused value does.
          making.later_.clear();
          making.superseded_ = true;
        } else {
          // Past the bound only the latest write of a making waits.
          std::lock_guard<std::mutex> lock(mutex_);
          if (coalescing_) {
            counts_.coalesced += making.later_.size();
            making.later_.clear();
          }
        }
        making.later_.push_back(Making::Later{entry.seq, entry.acceptedAt, std::move(entry.later)});
        return;
      }
      if (!making.Made()) return;  // failed: the adapter's next write starts again
      std::deque<Entry> made;
      try {
        WriteInto(Sink{&made, nullptr, entry.seq, entry.acceptedAt}, entry.later);
      } catch (const std::exception& e) {
        LOG4CPLUS_DEBUG(Logger(), "A later write of " << making.Full() << " failed: " << qe::logtext::LogText(e.what()));
      }
      for (auto& e : made) Route(std::move(e), writes);
      return;
    }
  }
}

void Outbox::AfterMakings() {
  for (auto it = making_.begin(); it != making_.end();) {
    PointRecord& point = points_[*it];
    while (!point.makings.empty() && point.makings.front()->stage() == Making::Stage::Done) {
      const std::shared_ptr<Making> done = point.makings.front();
      point.makings.pop_front();
      // The adapter's writes while the point was made (once it is made),
      // and other writers' held behind the making, go in their places; what
      // came after the next making of the point waits behind that one.
      std::deque<Entry> after;
      if (done->Made()) {
        for (auto& later : done->later_) {
          try {
            WriteInto(Sink{&after, nullptr, later.seq, later.acceptedAt}, later.write);
          } catch (const std::exception& e) {
            LOG4CPLUS_DEBUG(Logger(), "A later write of " << done->Full() << " failed: " << qe::logtext::LogText(e.what()));
          }
        }
      }
      done->later_.clear();
      for (auto& e : point.held) after.push_back(std::move(e));
      point.held.clear();
      std::stable_sort(after.begin(), after.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
      const std::uint64_t upTo = point.makings.empty() ? std::numeric_limits<std::uint64_t>::max()
                                                        : point.makings.front()->seq_;
      for (auto& e : after) (e.seq < upTo ? next_ : point.held).push_back(std::move(e));
    }
    if (!point.makings.empty() && point.makings.front()->stage() == Making::Stage::Parked) {
      // A making the store refuses holds no other writer's value of the
      // point: a newer value stored meanwhile supersedes what it keeps.
      for (auto& e : point.held) next_.push_back(std::move(e));
      point.held.clear();
      if (nextRetry_ == Clock::time_point{}) nextRetry_ = Clock::now() + settings_.retryPeriod;
    }
    if (point.makings.empty()) {
      for (auto& e : point.held) next_.push_back(std::move(e));
      point.held.clear();
      it = making_.erase(it);
    } else {
      ++it;
    }
  }
}

void Outbox::Round(std::deque<Entry>& taken) {
  const auto now = Clock::now();
  const auto endAt = EndAt();
  const bool retry = nextRetry_ != Clock::time_point{} && now >= nextRetry_;
  if (retry) nextRetry_ = Clock::time_point{};
  std::deque<Entry> writes;
  // The makings taken first: a write accepted after one of them, of its
  // point, waits behind it.
  for (auto& e : taken) {
    if (e.kind != Entry::Kind::Making) continue;
    const std::string path = e.making->Path();
    points_[path].makings.push_back(std::move(e.making));
    making_.insert(path);
  }
  {
    // What waits since earlier rounds goes first, in the order accepted:
    // the writes the makings made, and, when their time has come, the
    // values the store refused.
    std::deque<Entry> held;
    held.swap(next_);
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
  while (!taken.empty()) {
    Entry e = std::move(taken.front());
    taken.pop_front();
    Place(std::move(e), writes);
  }
  // The steps of the makings under way, one each, all in this exchange.
  // Near the end a store not in time makes no point any more (its round
  // trips would not fit).
  std::vector<Command> asks;
  std::vector<std::pair<std::shared_ptr<Making>, std::size_t>> asking;
  const bool making = endAt == Clock::time_point::max() || InTime();
  for (const auto& path : making_) {
    const auto& m = points_[path].makings.front();
    if (m->stage() == Making::Stage::Parked && retry) m->Restart();
    if (m->stage() != Making::Stage::Asking || !making) continue;
    auto commands = m->Commands();
    asking.emplace_back(m, commands.size());
    for (auto& c : commands) asks.push_back(std::move(c));
  }
  if (writes.empty() && asks.empty()) {
    AfterMakings();
    Progress();
    return;
  }
  bool sent = false;
  std::vector<rr::Reply> answers;
  if (now < endAt) sent = Exchange(asks, answers, writes, true);
  if (sent) {
    std::size_t at = 0;
    for (auto& [m, n] : asking) {
      std::vector<rr::Reply> mine(std::make_move_iterator(answers.begin() + static_cast<std::ptrdiff_t>(at)),
                                  std::make_move_iterator(answers.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
      m->Answer(mine);
    }
  } else {
    // Not sent, or not answered whole: the makings start again, the writes
    // wait first in line again (a making's own writes go with it).
    for (auto& [m, n] : asking) m->Restart();
    std::deque<Entry> again;
    for (auto& e : writes) {
      if (e.making) {
        if (e.making->stage() == Making::Stage::Writing) e.making->Restart();
      } else {
        again.push_back(std::move(e));
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = again.rbegin(); it != again.rend(); ++it) queue_.push_front(std::move(*it));
    queued_.store(queue_.size(), std::memory_order_release);
  }
  AfterMakings();
  Progress();
}

bool Outbox::WriterHasWork() const {
  if (!next_.empty()) return true;
  if (making_.empty()) return false;
  // Near the end a store not in time makes no point any more.
  if (EndAt() != Clock::time_point::max() && !InTime()) return false;
  for (const auto& path : making_) {
    const auto point = points_.find(path);
    if (point == points_.end() || point->second.makings.empty()) continue;
    if (point->second.makings.front()->stage() == Making::Stage::Asking) return true;
  }
  return false;
}

// The oldest of what waits on the writer: Flush counts up to just before
// it, and its age says whether the store falls behind.
void Outbox::Progress() {
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  Clock::time_point since = Clock::time_point::max();
  std::size_t waiting = next_.size();
  const auto note = [&](std::uint64_t seq, Clock::time_point at) {
    oldest = std::min(oldest, seq);
    since = std::min(since, at);
  };
  for (const auto& e : next_) note(e.seq, e.acceptedAt);
  for (const auto& path : making_) {
    for (const auto& e : points_[path].held) note(e.seq, e.acceptedAt);
    waiting += points_[path].held.size();
    for (const auto& m : points_[path].makings) {
      if (m->stage() == Making::Stage::Parked || m->stage() == Making::Stage::Done) continue;
      note(m->seq_, m->acceptedAt_);
      for (const auto& later : m->later_) note(later.seq, later.acceptedAt);
      waiting += 1 + m->later_.size();
    }
  }
  Health health;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) note(queue_.front().seq, queue_.front().acceptedAt);
    waiting += queue_.size();
    doneSeq_ = oldest == std::numeric_limits<std::uint64_t>::max() ? nextSeq_ : oldest - 1;
    health = health_;
  }
  finished_.notify_all();
  // The backlog: said when the oldest write waiting is older than the
  // setting while the store answers (a store that does not is said
  // already), and its end once nothing waits longer than a second.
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

void Outbox::Keep(Keeper keeper) {
  std::lock_guard<std::mutex> looking(keeperMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_ = std::move(keeper);
  nextLook_ = Clock::time_point{};
  wake_.notify_all();
}

bool Outbox::OwnedAllPresent() {
  for (const auto& [path, point] : points_) {
    if (point.again || point.refused == PointRecord::Refused::LookUp) return false;
  }
  const auto present = owned_.Presence();
  if (present.values.empty()) return true;
  // One presence check in the store and one in the configuration service,
  // on the writer's own connection: a store that has gone (or restarted)
  // is said here, before anything would be written back.
  Command values{"EXISTS"}, records{"EXISTS"};
  for (const auto& path : present.values) values.push_back(kor::rimo::ValueKey(path));
  for (const auto& path : present.descriptions) records.push_back(kor::rimo::DescriptionKey(path));
  for (const auto& name : present.metadata) records.push_back(kor::rimo::MetadataKey(name));
  const auto replies = Ask({values, records});
  if (!replies) {
    throw kor::rimo::TixRimoStorageError("cannot tell whether the live-value database at " + endpoint_ +
                                         " holds what this daemon owns: it does not answer");
  }
  for (const auto& reply : *replies) {
    if (reply.isError()) {
      throw kor::rimo::TixRimoStorageError("cannot tell whether the live-value database at " + endpoint_ +
                                           " holds what this daemon owns: Redis refused: " + reply.str());
    }
  }
  return static_cast<std::size_t>((*replies)[0].integer()) == values.size() - 1 &&
         static_cast<std::size_t>((*replies)[1].integer()) == records.size() - 1;
}

void Outbox::WriteBackOwned() {
  owned_.WriteBackRecords();
  for (const auto& path : owned_.Paths()) {
    Entry entry;
    entry.kind = Entry::Kind::Restore;
    entry.write.path = path;
    entry.coalesceKey = "restore " + path;
    Accept(std::move(entry));
  }
}

void Outbox::LookIfDue() {
  std::unique_lock<std::mutex> looking(keeperMutex_);
  Keeper keeper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!keeper_.look || health_ != Health::InTime) return;
    if (nextLook_ != Clock::time_point{} && Clock::now() < nextLook_) return;
    keeper = keeper_;
  }
  const bool refusing = std::any_of(points_.begin(), points_.end(), [](const auto& p) { return p.second.again.has_value(); });
  if (refusing) {
    // The store refuses values: their retries are in charge until it
    // takes them.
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
  try {
    // What a look says records what it found and did.
    const pov::EventRecord events;
    keeper.look();
  } catch (const std::exception& e) {
    // A store that cannot be reached, or does not answer in time, is said
    // at once (unless the look's own exchange said it): an idle daemon's
    // look is what notices it.
    if (IsStoreFailure(e) && !RedisErrorIn(e.what()) && InTime()) {
      Silent(e.what());
    } else {
      LOG4CPLUS_DEBUG(Logger(), "The keeper could not look now: " << qe::logtext::LogText(e.what()));
    }
  }
}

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
      if (coalescing_ && queue_.empty() && next_.empty()) {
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
    if (worked || !connection_.IsOpen()) continue;
    // A store not (yet) in time is asked again when there is nothing to
    // send; one in time is asked once per presence period, so that a store
    // that has gone is noticed while the daemon has nothing to write.
    if (!InTime() || Clock::now() - lastAnswer_ >= settings_.presencePeriod) Probe();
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
    // A round trip of the writer (a keeper's look) that outlasts the end is
    // cut short, with every one after it.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!finished_.wait_until(lock, deadline, [&] { return writerDone_; })) {
      lock.unlock();
      store_->client().EndWaits();
    }
  }
  if (thread_.joinable()) thread_.join();
  // The writer has ended: what it held is read here. A point not made
  // counts as one write, with its adapter's writes that waited for it.
  std::uint64_t unsent = next_.size();
  for (auto& [path, point] : points_) {
    unsent += (point.again ? 1 : 0) + point.held.size();
    for (const auto& m : point.makings) unsent += m->stage() == Making::Stage::Done ? 0 : 1 + m->later_.size();
  }
  // Nothing is kept or made any more; the points' handles hold the store
  // that is this outbox, the makings their access point.
  points_.clear();
  making_.clear();
  next_.clear();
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
