#include <qe/outbox/Outbox.hpp>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <unordered_set>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <qe/logtext/LogText.hpp>
#include <kor/vux/VuxException.hpp>
#include <tixRimoException.hpp>

#include "OutboxLog.hpp"
#include "StoreFailures.hpp"

namespace qe::outbox {

namespace {

namespace rr = kor::rimo::redis;
using Clock = Outbox::Clock;
using kor::rimo::WriteResult;

long long Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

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
    Job,      // work of the writer thread (a point made for an adapter)
  };
  Kind kind = Kind::Write;
  kor::rimo::StoreWrite write;
  std::function<void()> job;
  std::string coalesceKey;  // Restore and Job; a Write's key is its path
  std::uint64_t seq = 0;

  const std::string& Key() const { return kind == Kind::Write ? write.path : coalesceKey; }
};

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

// A job still running when the end has come (a point being made) stops at
// its next round trip instead of waiting for it.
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
  // The job's scope is the writer thread's own: it is read there only.
  if (OnWriterThread() && job_) {
    if (*job_ == JobWrites::AtOnce) {
      SendNow(std::move(write));
      return;
    }
    Entry entry;
    entry.write = std::move(write);
    jobWrites_.push_back(std::move(entry));
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.accepted;
    return;
  }
  Entry entry;
  entry.write = std::move(write);
  Accept(std::move(entry));
}

void Outbox::Run(std::function<void()> job, std::string coalesceKey) {
  Entry entry;
  entry.kind = Entry::Kind::Job;
  entry.job = std::move(job);
  entry.coalesceKey = std::move(coalesceKey);
  Accept(std::move(entry));
}

void Outbox::RetryLater(std::function<bool()> attempt) {
  retries_.push_back(std::move(attempt));
  if (nextRetry_ == Clock::time_point{}) nextRetry_ = Clock::now() + settings_.retryPeriod;
}

Outbox::Job::Job(Outbox& outbox, JobWrites writes) : outbox_(outbox), outer_(outbox.job_) { outbox_.job_ = writes; }

Outbox::Job::~Job() { outbox_.job_ = outer_; }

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
      if (entry.kind == Entry::Kind::Write) ++counts_.accepted;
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
      if (!said.empty()) LOG4CPLUS_WARN(Logger(), said);
      return;
    }
  }
  // After the end nothing is sent: not by the writer, which has gone, and
  // not on the caller's thread, which never waits on the store.
  RefuseEnded(entry.kind == Entry::Kind::Job ? "make a point in" : "write to");
}

// Past the bound only the newest entry of each key waits; messages and jobs
// without a key stay, but the oldest messages go when they alone are too
// many.
void Outbox::Coalesce(std::string& said) {
  std::unordered_set<std::string> seen;
  std::deque<Entry> kept;
  std::uint64_t values = 0;
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    const std::string& key = it->Key();
    if (!key.empty() && !seen.insert(key).second) {
      if (it->kind == Entry::Kind::Write) ++values;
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
         std::to_string(values) + " older values dropped" +
         (messages > 0 ? ", " + std::to_string(messages) + " messages on other channels dropped" : std::string()) +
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    silentWhy_ = why;
  }
  SetHealth(Health::Silent);
  if (!spell_) {
    spell_ = true;
    LOG4CPLUS_WARN(Logger(), "The live-value database at " << endpoint_ << " does not answer: " << qe::logtext::LogText(why));
  } else {
    LOG4CPLUS_DEBUG(Logger(), "The live-value database at " << endpoint_ << " does not answer: " << qe::logtext::LogText(why));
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
      if (!spell_) {
        spell_ = true;
        LOG4CPLUS_WARN(Logger(), "The live-value database at " << endpoint_ << " is slow: a round trip took "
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
    if (spell_) {
      spell_ = false;
      LOG4CPLUS_INFO(Logger(), "The live-value database at " << endpoint_ << " answers in time again");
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

void Outbox::Finished(std::uint64_t seq) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    doneSeq_ = std::max(doneSeq_, seq);
  }
  finished_.notify_all();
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

std::optional<std::vector<rr::Reply>> Outbox::Transact(const std::vector<rr::Argv>& commands, bool patient) {
  const auto timeout = store_->address().timeout;
  const auto start = Clock::now();
  const auto silentAt = start + timeout;
  const auto giveUpAt = start + kTimeOutsBeforeGivingUp * timeout;
  bool saidSilent = false;
  std::vector<rr::Reply> replies;
  replies.reserve(commands.size());
  try {
    // The first commands leave while the rest are formatted: the store
    // works on them meanwhile.
    std::size_t appended = 0;
    for (const auto& command : commands) {
      connection_.Append(command);
      if (++appended % kSendEvery == 0) connection_.Send();
    }
    for (;;) {
      connection_.Send();
      while (replies.size() < commands.size()) {
        auto reply = connection_.TakeReply();
        if (!reply) break;
        replies.push_back(std::move(*reply));
      }
      if (replies.size() == commands.size()) break;
      const auto endAt = EndAt();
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
        if (!patient) throw rr::RedisError(rr::ErrorKind::Timeout, "no answer within " + std::to_string(timeout.count()) + " ms");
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
    return std::nullopt;
  }
  lastAnswer_ = Clock::now();
  RoundTrip(lastAnswer_ - start);
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.exchanges;
  return replies;
}

bool Outbox::RunBatch(kor::rimo::RedisStore::WriteBatch& batch, bool patient, const std::function<void()>& more) {
  if (!connection_.IsOpen()) return false;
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
  std::size_t sent = 0, answeredCount = 0;
  Clock::time_point lastJudged{};
  try {
    for (;;) {
      const auto commands = batch.TakeCommands();
      if (!commands.empty()) {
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
      }
      connection_.Send();
      bool answered = false;
      while (batch.Due() > 0) {
        auto reply = connection_.TakeReply();
        if (!reply) break;
        const auto now = Clock::now();
        if (++answeredCount == groups.front().last) {
          if (groups.front().sentAt >= lastJudged) {
            RoundTrip(now - groups.front().sentAt);
            lastJudged = now;
          }
          groups.pop_front();
        }
        // An announcement may come due with this reply: it leaves at once.
        batch.Answer(*reply);
        answered = true;
        lastProgress = now;
        saidSilent = false;
      }
      if (answered) continue;
      if (batch.Done()) break;
      // Writes that came meanwhile join while the exchange is short: a
      // store that answers late ends each exchange, so that its round
      // trips are judged.
      if (more && batch.AllSent() && Clock::now() - start < timeout / 8) {
        more();
        if (!batch.AllSent()) continue;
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
        if (!patient) {
          throw rr::RedisError(rr::ErrorKind::Timeout, "no answer within " + std::to_string(timeout.count()) + " ms");
        }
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
    if (!patient) throw;
    return false;
  }
  lastAnswer_ = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.exchanges;
  return true;
}

bool Outbox::Exchange(std::deque<Entry>& writes, bool takeMore) {
  // Values taken for the store in this exchange, the latest of each point.
  std::map<std::string, const kor::rimo::StoredValue*> newest;
  const auto prepare = [&](std::size_t from) {
    std::vector<const kor::rimo::StoreWrite*> pointers;
    for (std::size_t i = from; i < writes.size(); ++i) {
      Entry& e = writes[i];
      if (e.kind == Entry::Kind::Restore) {
        // A restore writes the latest value taken for the point, not an
        // older one (nothing when there is none).
        const auto inThis = newest.find(e.write.path);
        const auto taken = latest_.find(e.write.path);
        if (inThis != newest.end()) {
          e.write.value = *inThis->second;
        } else if (taken != latest_.end()) {
          e.write.value = taken->second;
        } else {
          e.write.path.clear();
        }
      } else if (!e.write.path.empty()) {
        newest[e.write.path] = &e.write.value;
      }
      pointers.push_back(&e.write);
    }
    return pointers;
  };
  kor::rimo::RedisStore::WriteBatch batch(prepare(0), scripts_);
  std::function<void()> more;
  if (takeMore) {
    // Every round is on its way: the writes that came meanwhile go with
    // them (deque: the writes taken so far stay where they are).
    more = [&] {
      const std::size_t before = writes.size();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!queue_.empty() && queue_.front().kind != Entry::Kind::Job) {
          writes.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        queued_.store(queue_.size(), std::memory_order_release);
      }
      if (writes.size() > before) batch.Extend(prepare(before));
    };
  }
  const bool ok = RunBatch(batch, true, more);
  ScriptRefused(batch);
  if (!ok) {
    // What the store answered whole is done; the rest waits again (a
    // store of it may have been made already: it is made once more).
    const auto completed = static_cast<std::ptrdiff_t>(batch.Completed());
    std::deque<Entry> done(std::make_move_iterator(writes.begin()),
                           std::make_move_iterator(writes.begin() + completed));
    writes.erase(writes.begin(), writes.begin() + completed);
    Results(done, std::vector<WriteResult>(batch.Results().begin(), batch.Results().begin() + completed));
    return false;
  }
  Results(writes, batch.Results());
  return true;
}

void Outbox::SendNow(kor::rimo::StoreWrite write) {
  if (!connection_.IsOpen() && !Connect()) {
    std::string why;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      why = silentWhy_;
    }
    throw kor::rimo::TixRimoStorageError("cannot write to the live-value database at " + endpoint_ + ": " + why);
  }
  kor::rimo::RedisStore::WriteBatch batch({&write}, scripts_);
  try {
    RunBatch(batch, false, nullptr);
  } catch (const rr::RedisError& e) {
    if (e.kind() == rr::ErrorKind::Timeout) {
      throw kor::vux::TimeoutException("the live-value database at " + endpoint_ + " did not take a write in time: " +
                                       e.what());
    }
    throw kor::rimo::TixRimoStorageError("cannot write to the live-value database at " + endpoint_ + ": " + e.what());
  }
  ScriptRefused(batch);
  const WriteResult& result = batch.Results().front();
  const std::string path = write.path.empty() ? "a message on " + write.announcement->channel : write.path;
  if (result.outcome == WriteResult::Outcome::Refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.refused;
    // Not said here: the job that made the write says it, once.
    throw kor::rimo::TixRimoStorageError("cannot write " + path + ": the live-value database at " + endpoint_ +
                                         " refused it: " + result.text);
  }
  if (!write.path.empty()) {
    latest_[write.path] = write.value;
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.stored;
  }
  if (result.outcome == WriteResult::Outcome::AnnouncementRefused) {
    throw kor::rimo::TixRimoStorageError("cannot announce " + path + ": the live-value database at " + endpoint_ +
                                         " refused it: " + result.text);
  }
}

bool Outbox::Results(std::deque<Entry>& writes, const std::vector<WriteResult>& results) {
  bool clean = true;
  std::uint64_t stored = 0, refused = 0;
  for (std::size_t i = 0; i < writes.size() && i < results.size(); ++i) {
    kor::rimo::StoreWrite& w = writes[i].write;
    const WriteResult& result = results[i];
    const std::string& path = w.path;
    if (result.outcome == WriteResult::Outcome::Refused) {
      clean = false;
      ++refused;
      const std::string cause = CauseOf(result.text);
      if (refusalCauses_[cause]++ == 0) {
        LOG4CPLUS_WARN(Logger(), "The live-value database at "
                                     << endpoint_ << " refused to store "
                                     << (path.empty() ? "a message on " + w.announcement->channel : path) << ": "
                                     << qe::logtext::LogText(result.text)
                                     << (path.empty() ? std::string()
                                                      : "; the latest value of each point it refuses is written "
                                                        "again until it takes it"));
      }
      if (!path.empty() && writes[i].kind == Entry::Kind::Write) {
        refused_[path] = w;
        if (nextRetry_ == Clock::time_point{}) nextRetry_ = Clock::now() + settings_.retryPeriod;
      }
      continue;
    }
    if (result.outcome == WriteResult::Outcome::Superseded) {
      // A later value of the point was stored first: it counts as merged.
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_.coalesced;
      continue;
    }
    if (path.empty()) continue;
    ++stored;
    if (result.outcome == WriteResult::Outcome::AnnouncementRefused) {
      clean = false;
      const std::string cause = "announcement " + CauseOf(result.text);
      if (refusalCauses_[cause]++ == 0) {
        LOG4CPLUS_WARN(Logger(), "The live-value database at " << endpoint_ << " stored " << path
                                                                << " but refused to publish its announcement: "
                                                                << qe::logtext::LogText(result.text));
      }
    }
    refused_.erase(path);
    latest_[path] = std::move(w.value);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.stored += stored;
    counts_.refused += refused;
  }
  if (clean) EndRefusalSpellIfOver();
  return clean;
}

// A refusal spell ends when the store has taken everything it refused: the
// latest value of every refused point, and every point whose look-up it
// refused.
void Outbox::EndRefusalSpellIfOver() {
  if (!refused_.empty() || !refusedLookUps_.empty() || refusalCauses_.empty()) return;
  std::string text;
  for (const auto& [cause, count] : refusalCauses_) {
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
  }
  refusalCauses_.clear();
  LOG4CPLUS_INFO(Logger(), "The live-value database at " << endpoint_ << " stores what it refused again (refused before: "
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
  LOG4CPLUS_WARN(Logger(), "The live-value database at " << endpoint_ << " refused to run the writer's script ("
                                                         << qe::logtext::LogText(*text)
                                                         << "): its writes go by plain commands");
}

void Outbox::PointRefused(const std::string& point, const std::string& text, bool creating,
                          log4cplus::Logger& logger) {
  const std::string cause = CauseOf(text);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.refused;
  }
  if (creating) {
    refusedCreations_.insert(point);
    if (creationCauses_[cause]++ == 0) {
      LOG4CPLUS_ERROR(logger, "Failing to create data point " << point << ": " << qe::logtext::LogText(text));
    } else {
      LOG4CPLUS_DEBUG(logger, "Failing to create data point " << point << ": " << qe::logtext::LogText(text));
    }
    return;
  }
  refusedLookUps_.insert(point);
  if (refusalCauses_[cause]++ == 0) {
    LOG4CPLUS_WARN(Logger(), "The live-value database at " << endpoint_ << " refused to look up " << point << ": "
                                                           << qe::logtext::LogText(text)
                                                           << "; the latest value of each point it refuses is "
                                                              "written again until it takes it");
  }
}

void Outbox::PointMade(const std::string& point, log4cplus::Logger& logger) {
  if (refusedCreations_.erase(point) > 0 && refusedCreations_.empty()) {
    std::string text;
    for (const auto& [cause, count] : creationCauses_) {
      text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
    }
    creationCauses_.clear();
    LOG4CPLUS_INFO(logger, "Created data point " << point << " at last: the live-value database at " << endpoint_
                                                 << " took every creation it refused (refused before: "
                                                 << qe::logtext::LogText(text) << ")");
  }
  if (refusedLookUps_.erase(point) > 0) EndRefusalSpellIfOver();
}

void Outbox::PointLeft(const std::string& point) {
  if (refusedCreations_.erase(point) > 0 && refusedCreations_.empty()) creationCauses_.clear();
  if (refusedLookUps_.erase(point) > 0) EndRefusalSpellIfOver();
}

void Outbox::PlaceJobWrites(std::deque<Entry>& batch, std::uint64_t seq) {
  for (auto it = jobWrites_.rbegin(); it != jobWrites_.rend(); ++it) {
    it->seq = seq;
    batch.push_front(std::move(*it));
  }
  jobWrites_.clear();
}

void Outbox::RetryRefused() {
  const auto now = Clock::now();
  if (nextRetry_ == Clock::time_point{} || now < nextRetry_) return;
  nextRetry_ = Clock::time_point{};
  std::deque<Entry> writes;
  for (const auto& [path, write] : refused_) {
    Entry entry;
    entry.write = write;
    writes.push_back(std::move(entry));
  }
  // The writes that wait in the queue are newer than these retries: they
  // are not taken along (their turn is the queue's).
  if (!writes.empty()) Exchange(writes, false);
  std::vector<std::function<bool()>> attempts;
  attempts.swap(retries_);
  for (auto& attempt : attempts) {
    bool done = true;
    try {
      Job job(*this, JobWrites::InItsPlace);
      done = attempt();
    } catch (const std::exception& e) {
      LOG4CPLUS_DEBUG(Logger(), "A job of the outbox failed: " << qe::logtext::LogText(e.what()));
    }
    if (!done) retries_.push_back(std::move(attempt));
  }
  if (!jobWrites_.empty()) {
    // Their place in the queue has passed: they go first.
    std::lock_guard<std::mutex> lock(mutex_);
    PlaceJobWrites(queue_, 0);
    queued_.store(queue_.size(), std::memory_order_release);
  }
  if (!refused_.empty() || !retries_.empty()) nextRetry_ = now + settings_.retryPeriod;
}

void Outbox::Keep(Keeper keeper) {
  std::lock_guard<std::mutex> looking(keeperMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_ = std::move(keeper);
  nextLook_ = Clock::time_point{};
  wake_.notify_all();
}

bool Outbox::OwnedAllPresent() { return refused_.empty() && refusedLookUps_.empty() && owned_.AllPresent(*store_); }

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
    if (!refused_.empty()) {
      // The store refuses values: their retries are in charge until it
      // takes them.
      nextLook_ = Clock::now() + kMinKeeperPeriod;
      return;
    }
    keeper = keeper_;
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
    keeper.look();
  } catch (const std::exception& e) {
    // A store that cannot be reached, or does not answer in time, is said
    // at once: an idle daemon's look is what notices it.
    if (IsStoreFailure(e) && !RedisErrorIn(e.what())) {
      Silent(e.what());
    } else {
      LOG4CPLUS_DEBUG(Logger(), "The keeper could not look now: " << qe::logtext::LogText(e.what()));
    }
  }
}

void Outbox::Probe() {
  if (Transact({{"PING"}}, true)) return;
}

void Outbox::Process(std::deque<Entry>& batch) {
  std::deque<Entry> writes;
  const auto send = [&]() -> bool {
    if (writes.empty()) return true;
    // The queue's writes may join only when this batch holds nothing older.
    if (!Exchange(writes, batch.empty())) return false;
    Finished(writes.back().seq);
    writes.clear();
    return true;
  };
  bool sent = true;
  while (sent && !batch.empty()) {
    const auto endAt = EndAt();
    if (Clock::now() >= endAt) {
      // The end has come: what is left stays unsent.
      sent = false;
      break;
    }
    if (batch.front().kind == Entry::Kind::Job && endAt != Clock::time_point::max() && !InTime()) {
      // The end is near and the store does not answer in time: a point
      // still to be made is not made any more (its round trips would not
      // fit).
      batch.pop_front();
      ++skippedAtTheEnd_;
      continue;
    }
    if (batch.front().kind != Entry::Kind::Job) {
      writes.push_back(std::move(batch.front()));
      batch.pop_front();
      continue;
    }
    // What came before a job goes first.
    sent = send();
    if (!sent) break;
    Entry job = std::move(batch.front());
    batch.pop_front();
    try {
      Job scope(*this, JobWrites::InItsPlace);
      job.job();
    } catch (const std::exception& e) {
      LOG4CPLUS_DEBUG(Logger(), "A job of the outbox failed: " << qe::logtext::LogText(e.what()));
    }
    if (jobWrites_.empty()) {
      Finished(job.seq);
    } else {
      // The job's writes take its place: they are finished once sent.
      PlaceJobWrites(batch, job.seq);
    }
  }
  if (sent) sent = send();
  if (!sent) {
    // Not sent: first in line again, with what came after them.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) queue_.push_front(std::move(*it));
    queued_.store(queue_.size(), std::memory_order_release);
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
      std::unique_lock<std::mutex> lock(mutex_);
      if (ending_ && (Clock::now() >= endAt_ || queue_.empty())) break;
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
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty() && !ending_ && health_ == Health::InTime) {
        // Nothing to send: the writer sleeps until a write comes, a retry
        // or a look is due, or it is time to ask whether the store is still
        // there.
        auto until = lastAnswer_ + settings_.presencePeriod;
        if (nextRetry_ != Clock::time_point{}) until = std::min(until, nextRetry_);
        if (keeper_.look) until = std::min(until, nextLook_);
        idle_ = true;
        wake_.wait_until(lock, until, [&] { return !queue_.empty() || ending_ || Clock::now() >= until; });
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
    const bool worked = !batch.empty();
    Process(batch);
    burstOver_ = queued_.load(std::memory_order_acquire) == 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (coalescing_ && queue_.empty() && batch.empty()) {
        coalescing_ = false;
        const std::string text = "The live-value database at " + endpoint_ +
                                 " has taken everything that waited: " + std::to_string(spellCoalesced_) +
                                 " older values" +
                                 (spellMessagesDropped_ > 0
                                      ? " and " + std::to_string(spellMessagesDropped_) + " messages on other channels"
                                      : std::string()) +
                                 " were dropped while it did not keep up";
        spellCoalesced_ = 0;
        spellMessagesDropped_ = 0;
        coalesceAt_ = settings_.bound;
        lock.unlock();
        LOG4CPLUS_INFO(Logger(), text);
      }
    }
    if (!connection_.IsOpen()) continue;
    RetryRefused();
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
    // A round trip of a job (a point being made) that outlasts the end is
    // cut short, with every one after it.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!finished_.wait_until(lock, deadline, [&] { return writerDone_; })) {
      lock.unlock();
      store_->client().EndWaits();
    }
  }
  if (thread_.joinable()) thread_.join();
  // The writer has ended: what it held is read here.
  // Points not made (skipped, or waiting for a retry) count as one write
  // each.
  std::uint64_t unsent = skippedAtTheEnd_ + retries_.size() + refused_.size() + jobWrites_.size();
  // Nothing is kept or retried any more; the points' handles hold the store
  // that is this outbox.
  retries_.clear();
  refused_.clear();
  jobWrites_.clear();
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
    LOG4CPLUS_WARN(Logger(), unsent << " writes to the live-value database at " << endpoint_
                                    << " were not sent before the end");
  }
}

Counts Outbox::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

}  // namespace qe::outbox
