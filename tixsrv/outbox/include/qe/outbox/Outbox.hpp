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
// up or created on the writer thread (Making, PointMaking.hpp): the steps of
// every waiting making go to the store together, beside the writes, one step
// each per exchange.
//
// What is pending for a point (the latest value the store took, a value it
// refused, the makings of the point) is one record of the writer's.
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
  std::uint64_t unsent = 0;            // left when the outbox ended
  std::uint64_t refusedAfterTheEnd = 0;  // writes and makings refused because the outbox had ended
  std::uint64_t scriptRefusals = 0;    // times the store refused to run the writer's script
};

// A command of the writer's own, its arguments held.
using Command = std::vector<std::string>;

class Outbox;

// A point looked up or created for an adapter's first write of a key
// (PointMaking.hpp holds the steps). The outbox drives it on its writer
// thread: in each exchange the commands of its step go with every other
// making's, and its replies come back; the writes it makes (the new point's
// default value, its creation message, the values of the key) go with the
// outbox's next writes. One making of a point is under way at a time; the
// others wait behind it, in the order taken.
class Making : public std::enable_shared_from_this<Making> {
 public:
  enum class Stage {
    Asking,   // the commands of its next step go with the next exchange
    Writing,  // it waits for what the store makes of a write of its own
    Parked,   // the store refused it: it starts again after the retry period
    Done,     // made, or failed for good
  };
  // `path` the point's path ("/kor/..."), `full` its URI ("tix.rimo:/kor/...").
  Making(Outbox& outbox, std::string path, std::string full);
  virtual ~Making();
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Full() const { return full_; }

  // ---- its steps, called by the outbox on its writer thread
  Stage stage() const { return stage_; }
  // The commands of the step it is at (Asking).
  virtual std::vector<Command> Commands() = 0;
  // Their replies, in order.
  virtual void Answer(std::vector<kor::rimo::redis::Reply>& replies) = 0;
  // What the store made of a write of its own.
  virtual void Wrote(const kor::rimo::WriteResult& result) = 0;
  // The exchange of its step or of its write did not reach the store (no
  // answer, no connection), or the retry period of a refusal is over: it
  // starts again with a look-up.
  virtual void Restart() = 0;
  // Done with the point made: its adapter's later writes are written.
  virtual bool Made() const = 0;

 protected:
  // Makes writes (through the point's handle, or a message) that go with the
  // outbox's next exchange, in the place of the making's first write; with
  // `own` their results come to Wrote. Throws what `write` throws.
  void Write(const std::function<void()>& write, bool own);
  // The store refused the step with `text`: a look-up (said like a refused
  // value) or the creation (the creation's ERROR "Failing to create data
  // point ..." on `logger`), once per cause and spell. The point counts as
  // refused until Settled.
  void Refused(const std::string& text, bool creation, log4cplus::Logger& logger);
  // The making is over, the point made or not: the end of its refusal (one
  // INFO on `logger` once every refused creation was made).
  void Settled(bool made, log4cplus::Logger& logger);
  // A later write of its adapter came while the store refused it: that one
  // is the point's latest value, the making's own first value is not
  // written.
  bool ValueSuperseded() const { return superseded_; }

  Outbox& outbox_;
  Stage stage_ = Stage::Asking;

 private:
  friend class Outbox;
  struct Later {
    std::uint64_t seq;
    std::chrono::steady_clock::time_point acceptedAt;
    std::function<void()> write;
  };
  const std::string path_;
  const std::string full_;
  std::uint64_t seq_ = 0;                              // the place of its first write
  std::chrono::steady_clock::time_point acceptedAt_{};
  std::deque<Later> later_;                            // its adapter's writes while it is made
  bool superseded_ = false;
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
  // A value with its announcement, one of two ways:
  //   - accepted (any thread): it waits in the outbox and is stored, then
  //     announced, in the order written; what becomes of it later is said in
  //     the log (README.md);
  //   - refused, after End: throws kor::rimo::TixRimoStorageError at once and
  //     counts it (Counts::refusedAfterTheEnd); nothing is sent.
  // On the writer thread, a making's writes (Making::Write) go in its place.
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
  std::size_t CountPresent(const std::vector<std::string>& paths) override;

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
    // One look, on the writer thread, while the store answers in time and
    // refuses nothing. It may call OwnedAllPresent and WriteBackOwned. What
    // it logs records what it found and did: events.
    std::function<void()> look;
  };
  // Starts looking (or, with an empty keeper, stops: waits for a look under
  // way to end).
  void Keep(Keeper keeper);
  // In a look: whether everything owned is in the store (a point whose value
  // the store refused counts as missing), asked on the writer's own
  // connection: a store that has gone is said before anything is written
  // back. Throws when it cannot tell.
  bool OwnedAllPresent();
  // In a look: writes everything owned back (records, then the latest value
  // of each point, without a new announcement).
  void WriteBackOwned();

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
  struct Entry;
  struct PointRecord;
  // The store's health as the writer sees it: no verdict yet, answering in
  // time, answering late, not answering.
  enum class Health { Unknown, InTime, Late, Silent };

  void Accept(Entry entry);
  [[noreturn]] void RefuseEnded(const char* what);
  // A write or message: queued, or on the writer thread in the place a
  // making's write takes.
  void Take(kor::rimo::StoreWrite write);
  void WriterLoop();
  // Waits, after the first write of a burst, until the writes stop coming
  // (a daemon's cycle leaves as one round), a short while at most; a lone
  // write, taken after the writer woke, does not wait.
  void Gather();
  // One exchange: what waits (the makings' writes, the values due to be
  // written again), then `taken` from the queue, with the steps of every
  // making under way.
  void Round(std::deque<Entry>& taken);
  // An entry taken from the queue, in order: a write joins `writes`, a
  // making its point's record, a later write its making (or `writes`).
  void Place(Entry entry, std::deque<Entry>& writes);
  // A write of a point whose making is under way waits behind it; any
  // other is admitted.
  void Route(Entry entry, std::deque<Entry>& writes);
  // A write joins `writes` unless a newer value of its point was stored; a
  // write-back takes the point's latest value.
  void Admit(Entry entry, std::deque<Entry>& writes);
  // Sends `asks`, then `writes`'s batch, on the writer's connection: its
  // commands as they come due, replies answered as they arrive, the writes
  // that come meanwhile joining while the exchange is short (`takeMore`).
  // The replies to `asks` go to `answers`. A store that does not answer is
  // said silent after one time-out and the connection dropped after ten.
  // False when the exchange did not reach the store (the connection is
  // closed then, or the end came): `writes` then holds what was not
  // answered whole.
  bool Exchange(const std::vector<Command>& asks, std::vector<kor::rimo::redis::Reply>& answers,
                std::deque<Entry>& writes, bool takeMore);
  // Commands of the writer's own, alone in an exchange (a PING, a presence
  // check); nullopt when they did not reach the store.
  std::optional<std::vector<kor::rimo::redis::Reply>> Ask(const std::vector<Command>& commands);
  // What became of each write; true when none was refused.
  bool Results(std::deque<Entry>& writes, const std::vector<kor::rimo::WriteResult>& results);
  void ScriptRefused(const kor::rimo::RedisStore::WriteBatch& batch);
  // The end of a making: the point's next making goes on, the adapter's
  // later writes of a point made follow.
  void AfterMakings();
  void PointRefused(const Making& making, const std::string& text, bool creation, log4cplus::Logger& logger);
  void PointSettled(const Making& making, bool made, log4cplus::Logger& logger);
  // Ends the spell of refused values when everything refused was taken.
  void EndRefusalSpellIfOver();
  void Coalesce(std::string& said);  // caller holds mutex_
  bool Connect();
  void LookIfDue();
  void Probe();
  void RoundTrip(Clock::duration took);
  void Silent(const std::string& why);
  void SetHealth(Health health);
  // What still waits on the writer: how far Flush may count, and how old
  // the oldest write waiting is (the backlog said once when it falls behind).
  void Progress();
  bool WriterHasWork() const;
  Clock::time_point EndAt() const;
  bool InTime() const;
  void RefuseAfterTheEnd() const;
  void Interrupt();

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
  // Where writes made on the writer thread go (a making's, a later write's)
  // and in whose place.
  struct Sink {
    std::deque<Entry>* to;
    std::shared_ptr<Making> owner;  // their results go to it
    std::uint64_t seq;
    Clock::time_point acceptedAt;
  };
  std::optional<Sink> sink_;
  // Runs `write` with its writes going to `sink` (never nested); throws
  // what it throws.
  void WriteInto(Sink sink, const std::function<void()>& write);
  std::deque<Entry> next_;            // writes the makings made, for the next exchange
  std::chrono::milliseconds backoff_{0};
  Clock::time_point nextConnect_{};
  Clock::time_point nextRetry_{};
  Clock::time_point nextLook_{};
  Clock::time_point lastAnswer_{};    // the last reply on the connection
  bool burstOver_ = true;             // the last batch left the queue empty
  int slowRun_ = 0;
  int fastRun_ = 0;
  // What the last WARN about the health said, until "answers in time
  // again": a slow store that then does not answer is said again; one that
  // answers late after not answering is the same spell.
  enum class Spell { None, Slow, Silent };
  Spell spell_ = Spell::None;
  std::optional<double> behind_;      // the backlog was said: how far behind it was at most (s)
  // What is pending for each point the outbox wrote, and the points with
  // makings.
  std::map<std::string, PointRecord> points_;
  std::set<std::string> making_;
  // Refusals by cause, this spell: of values (and look-ups), of creations.
  std::map<std::string, std::uint64_t> valueRefusals_;
  std::map<std::string, std::uint64_t> creationRefusals_;
  OwnedPoints owned_;
  int interruptFd_ = -1;
  std::atomic<std::thread::id> writerId_{};
  std::thread thread_;
};

}  // namespace qe::outbox
