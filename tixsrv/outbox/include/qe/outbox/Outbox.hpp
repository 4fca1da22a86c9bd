#pragma once
// One store's outbox: an ordered queue of what the process writes, sent to
// Redis by one writer thread of its own (README.md: what a write returns, the
// thread table, the locks).
//
// The outbox is the process's store (a kor::rimo::RimoStore in front of a
// kor::rimo::RedisStore). Values with their announcements and messages on
// other channels wait in it and never make their writer wait; reads, locks
// and the external target go to the Redis store on the caller's thread, each
// bounded by its time-out. Jobs (a point looked up or created for an
// adapter, PointMaking.hpp) run on the writer thread in their place in the
// queue; the writes they make there go as their scope says (Job).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/logger.h>

#include <kor/rimo/redisClient.hpp>
#include <kor/rimo/redisStore.hpp>
#include <qe/outbox/OwnedPoints.hpp>

namespace qe::outbox {

struct Settings {
  // Writes that may wait; past it only the latest value of each point waits.
  std::size_t bound = 10000;
  // How often values the store refused, and points that could not be made
  // because of the store, are tried again.
  std::chrono::milliseconds retryPeriod{1000};
  // The longest pause between two connection attempts while the store does
  // not answer (the first is 100 ms, doubling).
  std::chrono::milliseconds maxBackoff{500};
  // While the writer has nothing to send, it asks the store this often
  // whether it still answers (a PING on its connection).
  std::chrono::milliseconds presencePeriod{1000};
};

// What the outbox did so far (tests; the log's counts come from it).
struct Counts {
  std::uint64_t accepted = 0;          // values and messages taken
  std::uint64_t stored = 0;            // values the store took (then announced)
  std::uint64_t coalesced = 0;         // older values dropped past the bound
  std::uint64_t messagesDropped = 0;   // messages dropped past the bound
  std::uint64_t refused = 0;           // writes the store refused (each attempt)
  std::uint64_t exchanges = 0;         // exchanges of the writer that were answered
  std::uint64_t unsent = 0;            // left when the outbox ended
  std::uint64_t refusedAfterTheEnd = 0;  // writes and jobs refused because the outbox had ended
  std::uint64_t scriptRefusals = 0;    // times the store refused to run the writer's script
};

class Outbox : public kor::rimo::RimoStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the writer thread; it connects at once.
  explicit Outbox(std::shared_ptr<kor::rimo::RedisStore> store, Settings settings = Settings());
  // Ends at once (End with a deadline of now).
  ~Outbox() override;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // ---- kor::rimo::RimoStore
  std::string Describe() const override;
  bool PointExists(const std::string& path) override;
  bool CreatePoint(const std::string& path, std::int32_t dataType) override;
  std::optional<std::int32_t> PointType(const std::string& path) override;
  void RemovePoint(const std::string& path) override;
  // A value with its announcement, one of three ways:
  //   - accepted (any thread, and the writer thread outside a Job): it waits
  //     in the outbox and is stored, then announced, in the order written;
  //     what becomes of it later is said in the log (README.md);
  //   - on the writer thread inside a Job: as the Job's JobWrites says (at
  //     once, or queued in the job's place);
  //   - refused, after End: throws kor::rimo::TixRimoStorageError at once and
  //     counts it (Counts::refusedAfterTheEnd); nothing is sent.
  void WriteValue(const std::string& path, kor::rimo::StoredValue value, const kor::rimo::StoreExpiry& policy,
                  std::optional<kor::rimo::Announcement> announcement) override;
  void WriteDataLocation(const std::string& path, const kor::rimo::StoredValue& value) override;
  std::optional<kor::rimo::StoredValue> ReadValue(const std::string& path) override;
  std::int32_t WriteRaw(const std::string& alias, const std::string& path, const std::string& key,
                        std::string_view bytes, std::int64_t sliceSetting,
                        const kor::rimo::StoreExpiry& policy) override;
  void ExpireOldRaw(const std::string& alias, const std::string& path,
                    const kor::rimo::StoreExpiry& policy) override;
  std::optional<std::string> ReadRaw(const std::string& alias, const std::string& path,
                                     const std::string& key) override;
  std::string Lock(const std::string& path, std::chrono::milliseconds acquireTimeout,
                   std::chrono::milliseconds lease) override;
  bool Unlock(const std::string& path, const std::string& id) override;
  // A message on a channel of its own: the same three ways as WriteValue.
  void Publish(const std::string& channel, std::string_view bytes) override;
  // The writer thread's verdict, without a round trip: returns while the store
  // answers (in time or late), throws while it does not. Before the first
  // verdict it waits for it, at most the store's time-out.
  void Ping() override;
  std::size_t CountPresent(const std::vector<std::string>& paths) override;

  // ---- jobs of the writer thread
  // Runs `job` on the writer thread in its place in the queue. Past the
  // bound, of the jobs with the same non-empty `coalesceKey` only the latest
  // waits. After End it is refused like a write (throws, counted).
  void Run(std::function<void()> job, std::string coalesceKey = std::string());
  // Runs `attempt` on the writer thread every retry period while the store
  // answers, until it returns true (a job that failed because of the store).
  // Only on the writer thread.
  void RetryLater(std::function<bool()> attempt);
  bool OnWriterThread() const { return std::this_thread::get_id() == writerId_.load(); }

  // How the writes that a job makes on the writer thread go.
  enum class JobWrites {
    // Sent at once on the writer's connection: the call returns once the
    // store took the write, and throws when the store refused it
    // (kor::rimo::TixRimoStorageError, with the store's text) or gave no
    // answer within the time-out (kor::vux::TimeoutException). The outbox
    // neither keeps nor writes again what it refused: the job does (a
    // point's creation, which undoes itself and is tried again whole).
    AtOnce,
    // Queued in the job's place: after what came before the job and before
    // what came after it, then kept, written again and said like any
    // accepted write (a point's value once the point is made).
    InItsPlace,
  };
  // The scope of a job's writes, on the writer thread (the innermost scope
  // counts).
  class Job {
   public:
    Job(Outbox& outbox, JobWrites writes);
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

   private:
    Outbox& outbox_;
    const std::optional<JobWrites> outer_;
  };

  // ---- points being made that the store refused (on the writer thread)
  // The making of `point` (a full URI) was refused by the store with `text`:
  // its creation (`creating`: said as the creation's ERROR "Failing to create
  // data point POINT: TEXT" on `logger`) or its look-up (said like a refused
  // value). Once per cause and spell; the point counts as refused until
  // PointMade or PointLeft.
  void PointRefused(const std::string& point, const std::string& text, bool creating, log4cplus::Logger& logger);
  // The point was made: the end of its refusal (one INFO on `logger` once
  // every refused creation was made).
  void PointMade(const std::string& point, log4cplus::Logger& logger);
  // The point is not made any more by the outbox (it failed otherwise).
  void PointLeft(const std::string& point);

  // ---- the keeper: what the daemon owns in the store
  OwnedPoints& Owned() { return owned_; }
  struct Keeper {
    // The pause between two looks (at least a second is taken).
    std::function<std::chrono::milliseconds()> period;
    // One look, on the writer thread, while the store answers in time and
    // refuses nothing. It may call OwnedAllPresent and WriteBackOwned.
    std::function<void()> look;
  };
  // Starts looking (or, with an empty keeper, stops: waits for a look under
  // way to end).
  void Keep(Keeper keeper);
  // In a look: whether everything owned is in the store (a point whose value
  // the store refused counts as missing). Throws when it cannot tell.
  bool OwnedAllPresent();
  // In a look: writes everything owned back (records, then the latest value
  // of each point, without a new announcement).
  void WriteBackOwned();

  // ---- the end
  // Waits until everything that waited when it was called was sent (true),
  // at most until `deadline`.
  bool Flush(Clock::time_point deadline);
  // Sends what waits until `deadline`, then ends the writer thread; what is
  // left is counted and said in one WARN. Later writes and jobs are refused.
  void End(Clock::time_point deadline);

  Counts counts() const;
  const kor::rimo::redis::ServerAddress& address() const { return store_->address(); }

 private:
  struct Entry;
  // The store's health as the writer sees it: no verdict yet, answering in
  // time, answering late, not answering.
  enum class Health { Unknown, InTime, Late, Silent };

  void Accept(Entry entry);
  [[noreturn]] void RefuseEnded(const char* what);
  // A write or message: queued, or as the job's scope says.
  void Take(kor::rimo::StoreWrite write);
  void WriterLoop();
  // Waits, after the first write of a burst, until the writes stop coming
  // (a daemon's cycle leaves as one round), a short while at most; a lone
  // write, taken after the writer woke, does not wait.
  void Gather();
  void Process(std::deque<Entry>& batch);
  // Sends `commands` on the writer's connection and returns their replies,
  // waiting for late ones (the store is said silent after one time-out and
  // the connection dropped after ten); nullopt when they did not come.
  std::optional<std::vector<kor::rimo::redis::Reply>> Transact(const std::vector<kor::rimo::redis::Argv>& commands,
                                                               bool patient);
  // Runs `batch` on the writer's connection until it is done: its commands
  // are sent as they come due, replies answered as they arrive. `more`, when
  // given, is asked for writes to add whenever every round of the batch was
  // sent. `patient`: waits for late replies as Transact does; otherwise a
  // time-out throws kor::rimo::redis::RedisError. False when the connection
  // failed (it is closed then).
  bool RunBatch(kor::rimo::RedisStore::WriteBatch& batch, bool patient, const std::function<void()>& more);
  // Sends `writes` as one exchange, with the writes that come meanwhile when
  // `takeMore` (only when nothing taken earlier waits elsewhere to be sent:
  // they would overtake it); false when it did not reach the store, `writes`
  // then holds what must be sent again.
  bool Exchange(std::deque<Entry>& writes, bool takeMore);
  // Sends one write of a job at once (JobWrites::AtOnce).
  void SendNow(kor::rimo::StoreWrite write);
  // What became of each write; true when none was refused.
  bool Results(std::deque<Entry>& writes, const std::vector<kor::rimo::WriteResult>& results);
  void ScriptRefused(const kor::rimo::RedisStore::WriteBatch& batch);
  // Ends the spell of refused values when everything refused was taken.
  void EndRefusalSpellIfOver();
  void Coalesce(std::string& said);  // caller holds mutex_
  bool Connect();
  void RetryRefused();
  void PlaceJobWrites(std::deque<Entry>& batch, std::uint64_t seq);
  void LookIfDue();
  void Probe();
  void RoundTrip(Clock::duration took);
  void Silent(const std::string& why);
  void SetHealth(Health health);
  Clock::time_point EndAt() const;
  bool InTime() const;
  void RefuseAfterTheEnd() const;
  void Interrupt();
  void Finished(std::uint64_t seq);

  const std::shared_ptr<kor::rimo::RedisStore> store_;
  const Settings settings_;
  const std::string endpoint_;

  // ---- shared, under mutex_
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // new work, the end, a verdict
  std::condition_variable finished_;  // entries finished (Flush)
  std::deque<Entry> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for a look without the lock
  std::atomic<Clock::rep> lastAccepted_{0};  // when the last write was taken (Gather)
  std::size_t coalesceAt_;            // the queue's length that makes it coalesce
  bool idle_ = false;                 // the writer waits for work and was not woken yet
  bool ending_ = false;
  Clock::time_point endAt_{};
  bool ended_ = false;
  bool writerDone_ = false;           // the writer thread has left its loop
  Health health_ = Health::Unknown;
  std::string silentWhy_;
  std::uint64_t doneSeq_ = 0;         // entries finished so far, in order
  std::uint64_t nextSeq_ = 0;         // entries accepted so far
  Counts counts_;
  bool coalescing_ = false;
  std::uint64_t spellCoalesced_ = 0;
  std::uint64_t spellMessagesDropped_ = 0;
  Keeper keeper_;
  std::mutex keeperMutex_;            // held by the writer while a look runs

  // ---- the writer thread's own
  kor::rimo::redis::Connection connection_;
  bool scripts_ = true;               // the store runs the script (asked again on a new connection)
  bool scriptRefusalSaid_ = false;
  std::optional<JobWrites> job_;      // the scope of the job running now
  std::deque<Entry> jobWrites_;       // writes of the job running now, queued in its place
  std::uint64_t skippedAtTheEnd_ = 0;  // jobs not run for the end
  std::chrono::milliseconds backoff_{0};
  Clock::time_point nextConnect_{};
  Clock::time_point nextRetry_{};
  Clock::time_point nextLook_{};
  Clock::time_point lastAnswer_{};    // the last reply on the connection
  bool burstOver_ = true;             // the last batch left the queue empty
  int slowRun_ = 0;
  int fastRun_ = 0;
  bool spell_ = false;                // a WARN about the health was written
  std::map<std::string, kor::rimo::StoreWrite> refused_;  // refused values, by path
  std::set<std::string> refusedLookUps_;                  // points whose look-up was refused
  std::map<std::string, std::uint64_t> refusalCauses_;    // refusals by cause, this spell
  std::set<std::string> refusedCreations_;                // points whose creation was refused
  std::map<std::string, std::uint64_t> creationCauses_;   // refused creations by cause, this spell
  std::vector<std::function<bool()>> retries_;
  // The latest value of each point taken for the store, for a write-back.
  std::map<std::string, kor::rimo::StoredValue> latest_;
  OwnedPoints owned_;
  int interruptFd_ = -1;
  std::atomic<std::thread::id> writerId_{};
  std::thread thread_;
};

}  // namespace qe::outbox
