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
// queue, and the writes they make there are sent at once, in place.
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
};

// What the outbox did so far (tests; the log's counts come from it).
struct Counts {
  std::uint64_t accepted = 0;          // values and messages taken
  std::uint64_t stored = 0;            // values the store took (then announced)
  std::uint64_t coalesced = 0;         // older values dropped past the bound
  std::uint64_t messagesDropped = 0;   // messages dropped past the bound
  std::uint64_t refused = 0;           // writes the store refused (each attempt)
  std::uint64_t exchanges = 0;         // round trips of the writer that were answered
  std::uint64_t unsent = 0;            // left when the outbox ended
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
  // Waits in the outbox (sent at once on the writer thread, where a refusal
  // throws).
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
  // Waits in the outbox (sent at once on the writer thread).
  void Publish(const std::string& channel, std::string_view bytes) override;
  // The writer thread's verdict, without a round trip: returns while the store
  // answers (in time or late), throws while it does not. Before the first
  // verdict it waits for it, at most the store's time-out.
  void Ping() override;
  std::size_t CountPresent(const std::vector<std::string>& paths) override;

  // ---- jobs of the writer thread
  // Runs `job` on the writer thread in its place in the queue. Past the
  // bound, of the jobs with the same non-empty `coalesceKey` only the latest
  // waits.
  void Run(std::function<void()> job, std::string coalesceKey = std::string());
  // Runs `attempt` on the writer thread every retry period while the store
  // answers, until it returns true (a job that failed because of the store).
  // Only on the writer thread.
  void RetryLater(std::function<bool()> attempt);
  bool OnWriterThread() const { return std::this_thread::get_id() == writerId_.load(); }
  // In a job that tries its writes again itself (a point being made): a
  // write the store refuses while this lives is not written again by the
  // outbox.
  class SelfRetrying {
   public:
    explicit SelfRetrying(Outbox& outbox) : outbox_(outbox) { outbox_.selfRetrying_ = true; }
    ~SelfRetrying() { outbox_.selfRetrying_ = false; }
    SelfRetrying(const SelfRetrying&) = delete;
    SelfRetrying& operator=(const SelfRetrying&) = delete;

   private:
    Outbox& outbox_;
  };

  // ---- the keeper: what the daemon owns in the store
  OwnedPoints& Owned() { return owned_; }
  struct Keeper {
    // The pause between two looks (at least a second is taken).
    std::function<std::chrono::milliseconds()> period;
    // One look, on the writer thread, while the store answers in time and
    // refuses nothing. It may call KeeperCheck and WriteBackOwned.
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
  // left is counted and said in one WARN. Later writes go to the Redis store
  // on the caller's thread.
  void End(Clock::time_point deadline);

  Counts counts() const;
  const kor::rimo::redis::ServerAddress& address() const { return store_->address(); }

 private:
  struct Entry;
  struct Refused;
  // The store's health as the writer sees it: no verdict yet, answering in
  // time, answering late, not answering.
  enum class Health { Unknown, InTime, Late, Silent };

  void Accept(Entry entry);
  // A write or message: queued, or sent at once in a job on the writer
  // thread.
  void Take(kor::rimo::StoreWrite write);
  void WriterLoop();
  void Process(std::deque<Entry>& batch);
  // Sends `commands` on the writer's connection and returns their replies,
  // waiting for late ones (the store is said silent after one time-out and
  // the connection dropped after ten); nullopt when they did not come.
  std::optional<std::vector<kor::rimo::redis::Reply>> Transact(const std::vector<kor::rimo::redis::Argv>& commands,
                                                               bool patient);
  // Sends `writes` as one exchange, with the writes that come while its
  // announcements wait when `takeMore` (only when nothing taken earlier
  // waits elsewhere to be sent: they would overtake it); false when it did
  // not reach the store, `writes` then holds what must be sent again.
  bool Exchange(std::deque<Entry>& writes, bool takeMore);
  // Sends one write that a job makes, in place; a refusal throws.
  void SendNow(kor::rimo::StoreWrite write);
  // What became of each write; true when none was refused.
  bool Results(std::deque<Entry>& writes, const std::vector<kor::rimo::WriteResult>& results);
  void Coalesce(std::string& said);  // caller holds mutex_
  bool Connect();
  void RetryRefused();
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
  std::size_t coalesceAt_;            // the queue's length that makes it coalesce
  bool idle_ = false;                 // the writer waits for work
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
  bool inJob_ = false;
  bool selfRetrying_ = false;
  std::uint64_t skippedAtTheEnd_ = 0;  // jobs not run for the end
  std::chrono::milliseconds backoff_{0};
  Clock::time_point nextConnect_{};
  Clock::time_point nextRetry_{};
  Clock::time_point nextLook_{};
  int slowRun_ = 0;
  int fastRun_ = 0;
  bool spell_ = false;                // a WARN about the health was written
  std::map<std::string, Refused> refused_;              // by path
  std::map<std::string, std::uint64_t> refusalCauses_;  // refusals by cause, this spell
  std::set<std::string> announcementRefusals_;          // causes said this spell
  std::vector<std::function<bool()>> retries_;
  // The latest value of each point taken for the store, for a write-back.
  std::map<std::string, kor::rimo::StoredValue> latest_;
  OwnedPoints owned_;
  int interruptFd_ = -1;
  std::atomic<std::thread::id> writerId_{};
  std::thread thread_;
};

}  // namespace qe::outbox
