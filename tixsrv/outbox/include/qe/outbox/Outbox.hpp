#pragma once
// One store's outbox: an ordered queue of what the process writes, sent to
// Redis by one writer thread of its own (README.md: what a write returns, the
// thread table, the locks).
//
// The outbox is the process's store (a kor::rimo::RimoStore in front of a
// kor::rimo::RedisStore). Values with their announcements and messages on
// other channels wait in it and never make their writer wait; reads, locks
// and the external target go to the Redis store on the caller's thread, each
// bounded by its time-out. The points of adapters' first writes are looked
// up or created on the writer thread by its makings (src/Makings.hpp), whose
// steps go to the store beside the writes, in the same round trips; the
// keeper's checks of what the daemon owns go there too. Nothing on the
// writer thread waits for a round trip of its own.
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
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/logger.h>

#include <kor/rimo/recordSteps.hpp>
#include <kor/rimo/redisClient.hpp>
#include <kor/rimo/redisStore.hpp>
#include <qe/outbox/OwnedPoints.hpp>

namespace qe::outbox {

struct Settings {
  // Writes that may wait; past it only the latest value of each point waits.
  std::size_t bound = 10000;
  // How often values the store refused, and points it refused to make, are
  // tried again.
  std::chrono::milliseconds retryPeriod{1000};
  // The longest pause between two connection attempts while the store does
  // not answer (the first is 100 ms, doubling).
  std::chrono::milliseconds maxBackoff{500};
  // While the writer has nothing to send, it asks the store this often
  // whether it still answers (a PING on its connection).
  std::chrono::milliseconds presencePeriod{1000};
  // A write that waits longer than this says that the store falls behind
  // (once, until it has caught up).
  std::chrono::milliseconds backlogAge{5000};
};

// What the outbox did so far (tests; the log's counts come from it).
struct Counts {
  std::uint64_t accepted = 0;          // values and messages taken
  std::uint64_t stored = 0;            // values the store took (then announced)
  std::uint64_t coalesced = 0;         // older values dropped: past the bound, or superseded
  std::uint64_t messagesDropped = 0;   // messages dropped past the bound
  std::uint64_t refused = 0;           // writes the store refused (each attempt)
  std::uint64_t exchanges = 0;         // exchanges of the writer that were answered
  std::uint64_t connects = 0;          // connections the writer opened (the server answered on them)
  std::uint64_t unsent = 0;            // left when the outbox ended
  std::uint64_t refusedAfterTheEnd = 0;  // writes and makings refused because the outbox had ended
  std::uint64_t scriptRefusals = 0;    // times the store refused to run the writer's script
};

class Making;
class Makings;
struct Entry;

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
  // A value with its announcement, one of two ways:
  //   - accepted (any thread): it waits in the outbox and is stored, then
  //     announced, in the order written; what becomes of it later is said in
  //     the log (README.md);
  //   - refused, after End: throws kor::rimo::TixRimoStorageError at once and
  //     counts it (Counts::refusedAfterTheEnd); nothing is sent.
  // On the writer thread, a write that a making makes through a point's
  // handle goes in the making's place (Making::Write).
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
  // A message on a channel of its own: the same two ways as WriteValue.
  void Publish(const std::string& channel, std::string_view bytes) override;
  // The writer thread's verdict, without a round trip: returns while the store
  // answers (in time or late), throws while it does not. Before the first
  // verdict it waits for it, at most the store's time-out.
  void Ping() override;

  // ---- points made for adapters (PointMaking.hpp)
  // Takes a making in the place of the first write of its key, like a
  // write; after End it is refused like a write (throws, counted).
  void Make(std::shared_ptr<Making> making);
  // A later write of the making's key by its adapter, made by `write`
  // (through the point's handle) once the point is made, in its place after
  // the making's own writes; dropped when the making failed. Past the bound
  // only the latest of each making waits. After End it is refused.
  void Later(const std::shared_ptr<Making>& making, std::function<void()> write);
  bool OnWriterThread() const { return std::this_thread::get_id() == writerId_.load(); }

  // ---- the keeper: what the daemon owns in the store
  OwnedPoints& Owned() { return owned_; }
  struct Keeper {
    // The pause between two looks (at least a second is taken).
    std::function<std::chrono::milliseconds()> period;
    // One look, on the writer thread, while the store answers and refuses
    // nothing: it writes again what the daemon keeps beside the store (its
    // configuration mirror, values written while there was no connection).
    // True when the owned records are to be checked now: one presence check
    // goes with the writer's next exchange, and what is missing is written
    // back with the one after it.
    std::function<bool()> look;
    // What was missing has been written back and the store took all of it
    // (an event line of the daemon's).
    std::function<void()> writtenBack;
  };
  // Starts looking (or, with an empty keeper, stops: waits for a look under
  // way to end).
  void Keep(Keeper keeper);

  // ---- the end
  // Waits until everything that waited when it was called was sent (true),
  // at most until `deadline`.
  bool Flush(Clock::time_point deadline);
  // Sends what waits until `deadline`, then ends the writer thread; what is
  // left is counted and said in one WARN. Later writes and makings are
  // refused.
  void End(Clock::time_point deadline);

  Counts counts() const;
  const kor::rimo::redis::ServerAddress& address() const { return store_->address(); }

 private:
  friend class Making;
  friend class Makings;
  using Ask = kor::rimo::steps::Command;
  // The store's health as the writer sees it: no verdict yet, answering in
  // time, answering late, not answering.
  enum class Health { Unknown, InTime, Late, Silent };
  // What was said about it, until "answers in time again": a slow store
  // that then does not answer is said again; one that answers after not
  // answering is said at once ("answers again" when that answer came late,
  // "is slow" once the next one is late too); a refused authentication is
  // said by the client alone.
  enum class Spell { None, Slow, Silent, Answering, Unauthenticated };

  void Accept(Entry entry);
  [[noreturn]] void RefuseEnded(const char* what);
  // A write or message: queued, or on the writer thread in the place a
  // making's write takes.
  void Take(kor::rimo::StoreWrite write);
  void WriterLoop();
  // Waits, after the first write of a burst, until the writes stop coming
  // (a daemon's cycle leaves as one round), a short while at most.
  void Gather();
  // One exchange: what the makings released, the values due to be written
  // again and the keeper's write-back, then `taken` from the queue, with the
  // steps of the makings and the keeper's commands.
  void Round(std::deque<Entry>& taken);
  // A write joins `writes`, unless it waits behind the making of its point
  // or a newer value of its point was stored.
  void Route(Entry entry, std::deque<Entry>& writes);
  // Sends `asks`, then `writes`'s batch, on the writer's connection: each
  // command with its own completion, the batch's commands as they come due,
  // the writes that come meanwhile joining while the exchange is short
  // (`takeMore`). A store that does not answer is said silent after one
  // time-out and the connection dropped after ten. False when the exchange
  // did not reach the store (the connection is closed then, or the end
  // came): `writes` then holds what was not answered whole.
  bool Exchange(std::vector<Ask>& asks, std::deque<Entry>& writes, bool takeMore);
  // What became of each write.
  void Results(std::deque<Entry>& writes, const std::vector<kor::rimo::WriteResult>& results);
  void ScriptRefused(const kor::rimo::RedisStore::WriteBatch& batch);
  // Refusals of a making (a look-up or a creation) and their end: said as
  // refused values are, a creation with its own records on `logger`.
  void SayMakingRefused(const Making& making, const std::string& text, const std::string& failing, bool creation,
                        log4cplus::Logger& logger);
  void SayMakingOver(const Making& making, bool made, log4cplus::Logger& logger);
  // Ends the spell of refused values when everything refused was taken.
  void EndRefusalSpellIfOver();
  bool Refusing() const;
  void Coalesce(std::string& said);  // caller holds mutex_
  bool Connect();
  // A connection or an exchange failed: the next connection after the
  // back-off, which only an answered exchange ends.
  void Failed(const kor::rimo::redis::RedisError& error);
  void LookIfDue();
  void CheckOwned();
  void WriteBack();
  void Probe();
  void RoundTrip(Clock::duration took);
  void Silent(const std::string& why, bool unauthenticated);
  void SetHealth(Health health);
  Health CurrentHealth() const;
  // What still waits on the writer: how far Flush may count, and how old
  // the oldest write waiting is (the backlog said once when it falls behind).
  void Progress();
  bool WriterHasWork() const;
  Clock::time_point EndAt() const;
  void Interrupt();
  // Runs `write` on the writer thread, its writes going to `to` in the
  // place `seq` (accepted at `at`), their results to `owner` when given
  // (never nested); throws what it throws.
  void WriteInto(std::deque<Entry>& to, std::shared_ptr<Making> owner, std::uint64_t seq, Clock::time_point at,
                 const std::function<void()>& write);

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
  std::uint64_t doneSeq_ = 0;         // every entry up to this one is finished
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
  std::unique_ptr<Makings> makings_;
  // Where writes made on the writer thread go, and in whose place.
  struct Sink {
    std::deque<Entry>* to;
    std::shared_ptr<Making> owner;
    std::uint64_t seq;
    Clock::time_point acceptedAt;
  };
  std::optional<Sink> sink_;
  std::chrono::milliseconds backoff_{0};
  Clock::time_point nextConnect_{};
  Clock::time_point nextRetry_{};
  Clock::time_point nextLook_{};
  Clock::time_point lastAnswer_{};    // the last reply on the connection
  bool burstOver_ = true;             // the last batch left the queue empty
  int slowRun_ = 0;
  int fastRun_ = 0;
  Spell spell_ = Spell::None;
  std::optional<double> behind_;      // the backlog was said: how far behind it was at most (s)
  // What is pending for each point the outbox wrote: the latest value the
  // store took (a write-back writes it) and its place, a value it refused
  // (written again every retry period until it takes it), whether its
  // making's look-up or creation is refused.
  struct PointRecord;
  std::map<std::string, PointRecord> points_;
  // Refusals by cause, this spell: of values (and look-ups), of creations.
  std::map<std::string, std::uint64_t> valueRefusals_;
  std::map<std::string, std::uint64_t> creationRefusals_;
  // The keeper's commands for the next exchange, its write-back's values,
  // whether that exchange carries a write-back, and whether the store
  // refused any of it.
  std::vector<Ask> keeperAsks_;
  std::deque<Entry> restores_;
  bool writeBackDue_ = false;
  bool writeBackRefused_ = false;
  OwnedPoints owned_;
  int interruptFd_ = -1;
  std::atomic<std::thread::id> writerId_{};
  std::thread thread_;
};

}  // namespace qe::outbox
