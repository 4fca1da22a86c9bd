#pragma once
// The writer's records: what waits in an outbox, and the points being made
// on its writer thread. An adapter's first write of a key is taken as a
// making of its point (Outbox::Make, in the write's place), which looks the
// point up or creates it in steps. The makings go together: in every
// exchange of the writer, each making under way sends the commands of its
// next step beside the writes, all in the one round trip, and moves on when
// its step's replies have come. One making of a point is under way at a
// time; the others wait behind it in the order taken, and so do the writes
// of the point taken meanwhile (another writer's values), in their places:
// the store sees every point's writes in the order written, and the writes
// of other points never wait for it.
//
// The writer thread's own: no lock is taken here but a making's outcome
// mutex (its adapter reads whether it is made).
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/logger.h>

#include <kor/rimo/recordSteps.hpp>
#include <kor/rimo/rimoStore.hpp>
#include <qe/outbox/Outbox.hpp>

namespace qe::outbox {

// What waits in the outbox, and what the writer sends.
struct Entry {
  enum class Kind {
    Write,    // a value with its announcement, or (empty path) a message
    Restore,  // the latest value of a point, written back without an announcement
    Making,   // a point to be made for an adapter's first write of a key
    Later,    // an adapter's later write of a key whose point is being made
  };
  Kind kind = Kind::Write;
  kor::rimo::StoreWrite write;
  // Making: the making; Later: the making it follows; Write: the making
  // that made it for itself (its result goes there), or none.
  std::shared_ptr<Making> making;
  std::function<void()> later;  // Later: the write, made once the point is made
  std::string coalesceKey;      // Later; a Write's key is its path
  std::uint64_t seq = 0;        // its place among what was accepted
  Outbox::Clock::time_point acceptedAt{};

  const std::string& Key() const { return kind == Kind::Later ? coalesceKey : write.path; }
};

// One point's look-up or creation (PointMaking.cpp holds its steps).
class Making : public std::enable_shared_from_this<Making> {
 public:
  enum class Stage {
    Asking,   // the commands of its next step go with the next exchange
    Writing,  // it waits for what the store makes of a write of its own
    Parked,   // the store refused it: it starts again after the retry period
    Done,     // made, or given up
  };
  // `path` the point's path ("/kor/..."), `full` its URI ("tix.rimo:/kor/...").
  Making(Outbox& outbox, std::string path, std::string full);
  virtual ~Making();
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Full() const { return full_; }
  Stage stage() const { return stage_; }

  // The commands of its next step (while Asking), each with where its reply
  // goes; its last reply moves it on.
  virtual void Ask(kor::rimo::steps::Commands& out) = 0;
  // What the store made of a write of its own.
  virtual void Wrote(const kor::rimo::WriteResult& result) = 0;
  // Its step or its write did not reach the store (no answer, no
  // connection), or the retry period of a refusal is over: it starts again
  // with a look-up.
  virtual void Restart() = 0;

  // What its adapter's next write finds (any thread): the point made, with
  // its handle, or given up, or neither yet.
  enum class Outcome { Waiting, Made, GivenUp };
  Outcome outcome() const {
    std::lock_guard<std::mutex> lock(outcomeMutex_);
    return outcome_;
  }
  std::shared_ptr<kor::rimo::TixRimoTypedDataBase> Handle() const {
    std::lock_guard<std::mutex> lock(outcomeMutex_);
    return handle_;
  }
  bool Made() const { return outcome() == Outcome::Made; }
  const Outbox* outbox() const { return &outbox_; }

 protected:
  // Makes writes (through the point's handle, or a message) that go with
  // the writer's next exchange, in the place of the making's first write;
  // with `own` their results come to Wrote. Throws what `write` throws.
  void Write(const std::function<void()>& write, bool own);
  // The store refused its step with `text`: a look-up's refusal is said
  // like a refused value's, a creation's with `failing` (its ERROR) on
  // `logger`, once per cause and spell. The point counts as refused until
  // the making is over.
  void SayRefused(const std::string& text, const std::string& failing, bool creation, log4cplus::Logger& logger);
  // The making is over, the point made or not: the end of its refusal.
  void SayOver(bool made, log4cplus::Logger& logger);
  // Its step's last reply has come.
  void Answered() { awaiting_ = false; }
  void Become(Outcome outcome, std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle) {
    std::lock_guard<std::mutex> lock(outcomeMutex_);
    outcome_ = outcome;
    handle_ = std::move(handle);
  }
  // A later write of its adapter came while the store refused it: that one
  // is the point's latest value; the making's own first value is not
  // written.
  bool ValueSuperseded() const { return superseded_; }

  Outbox& outbox_;
  Stage stage_ = Stage::Asking;

 private:
  friend class Makings;
  friend class Outbox;
  struct LaterWrite {
    std::uint64_t seq;
    Outbox::Clock::time_point acceptedAt;
    std::function<void()> write;
  };
  const std::string path_;
  const std::string full_;
  std::uint64_t seq_ = 0;                      // the place of its first write
  Outbox::Clock::time_point acceptedAt_{};
  std::deque<LaterWrite> later_;               // its adapter's writes while it is made
  bool superseded_ = false;
  bool awaiting_ = false;                      // its step's commands went out, their replies have not all come
  mutable std::mutex outcomeMutex_;            // a leaf
  Outcome outcome_ = Outcome::Waiting;
  std::shared_ptr<kor::rimo::TixRimoTypedDataBase> handle_;
};

class Makings {
 public:
  using Clock = Outbox::Clock;
  explicit Makings(Outbox& outbox) : outbox_(outbox) {}

  // Takes a making, in the place of its first write.
  void Take(std::shared_ptr<Making> making);
  // Holds a write of a point being made behind its making, in its place;
  // false for any other write.
  bool Hold(Entry& entry);
  // An adapter's later write of a key being made: kept by its making, or,
  // once the point is made, written into `writes` in its place.
  void Later(Entry entry, std::deque<Entry>& writes);
  // This exchange's commands: the next step of every making under way
  // (those the store refused start again when `retry`); none when `asking`
  // is false (near the end, a store not in time makes no point any more).
  void Commands(std::vector<kor::rimo::steps::Command>& asks, bool retry, bool asking);
  // The exchange did not reach the store: the makings whose step was not
  // answered whole start again, and so do those whose own write was in
  // `writes`; their writes are taken out of it.
  void Unanswered(std::deque<Entry>& writes);
  // After a round: the makings that are over leave, and what they held
  // goes (their adapters' later writes once the point is made, other
  // writers' writes held behind them).
  void Settle();
  // What the makings wrote and let go since the last round, for the next
  // one.
  std::deque<Entry> Released();
  // Whether the next exchange has work of theirs.
  bool HaveWork(bool asking) const;
  // Whether the store refuses one of them (a making parked).
  bool Refused() const;
  // Everything that waits on them: `note(seq, acceptedAt, holdsFlush)`;
  // what the store refused waits too, but does not hold Flush.
  void Waiting(const std::function<void(std::uint64_t, Clock::time_point, bool)>& note) const;
  // At the end: what was not sent (a point not made counts as one write,
  // with its adapter's writes that waited for it); forgets everything.
  std::uint64_t Clear();

 private:
  friend class Making;
  struct Point {
    std::deque<std::shared_ptr<Making>> queue;  // the first under way
    std::deque<Entry> held;                     // writes of the point that wait behind it
  };
  Outbox& outbox_;
  std::map<std::string, Point> points_;
  std::deque<Entry> released_;                  // for the next exchange
  std::vector<std::shared_ptr<Making>> asked_;  // this exchange's
};

}  // namespace qe::outbox
