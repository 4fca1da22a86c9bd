#pragma once
// Which lines reach a daemon's log when the same line comes again and again
// (a store that stays away, a buffer without a reader). The log is the
// operator's record of what happened, in order, so:
// - a line that records an event (a change of state, a command accepted or
//   refused, a signal, a start or an end, a link or a spell that began or
//   ended) is never summed up: its owner hands it to Pass, and it is written
//   at once, every time;
// - a condition line (Admit) is written the first time as it stands, and
//   the gate follows it from then on: while it comes again, the repeats are
//   only counted, and at the end of every window (10 s in the daemons) in
//   which it came again one summary says how often:
//   "<text> (repeated 143 times in 10 s)";
// - the spell ends when the line has not come for a quiet time (2 s, or half
//   the window when that is shorter), or at the next other line of its
//   logger (a condition, an event or a DEBUG line), whichever is first; a
//   spell that had repeats ends with one line,
//   "<text> (stopped after repeating 360 times in 30 s)" (the total since
//   its first line, from the first line to the last repeat). A line that
//   came once is forgotten silently; one that came twice appears twice. A
//   line that comes again after its spell ended is written as it stands
//   and begins a new spell;
// - a line that begins a spell (Begin: the first failure after a success,
//   say) is written at once, every time, like an event, and the same line
//   coming again after it is counted as above: a second spell is never
//   hidden in the count of the first;
// - a record (AdmitRecord: a refused command) is a condition line that the
//   lines giving its reason come before (AdmitReason): the same record
//   after the same reasons, with no other line of its logger between, is
//   counted as a repeat, reasons and all. A reason line that repeats those
//   of the logger's record spell is held until its record comes: dropped
//   when the record repeats, written before it (after the spell's end)
//   when it does not. Any other reason line is written at once, like an
//   event. A reason is named by its key, which leaves out what changes
//   with the time.
// So a count is never written after a newer line of its logger (two
// conditions of one logger that alternate are each written every time),
// and the end of a spell comes at most a quiet time after its last repeat.
//
// "The same line" is the same logger, level and message (the owner's key).
// The gate only decides; its owner passes the time in (the tests their own
// clock) and writes what the gate hands back, in the order handed back,
// before the line it was asked about. Not thread-safe: the owner locks.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace gan::frame {

// The suffix of a summary line: " (repeated 143 times in 10 s)", or, for the
// line that ends a spell, " (stopped after repeating 360 times in 30 s)".
// Periods under 10 s are given to a tenth of a second.
inline std::string RepeatSuffix(std::size_t count, std::chrono::steady_clock::duration period, bool stopped) {
  const double seconds = std::chrono::duration<double>(period).count();
  char time[32];
  if (seconds < 9.95) {
    std::snprintf(time, sizeof time, "%.1f s", seconds < 0.0 ? 0.0 : seconds);
  } else {
    std::snprintf(time, sizeof time, "%.0f s", seconds);
  }
  const std::string times = std::to_string(count) + (count == 1 ? " time in " : " times in ") + time;
  return stopped ? " (stopped after repeating " + times + ")" : " (repeated " + times + ")";
}

// PAYLOAD: what the owner needs to write a summary (the spell's first line).
template <typename PAYLOAD>
class RepeatGate {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // A line the gate asks its owner to write.
  struct Summary {
    PAYLOAD first;           // the spell's first line (asItStands: the line)
    std::size_t count;       // a summary: repeats since the spell's last line; the end: all its repeats
    Clock::duration period;  // a summary: since the spell's last line; the end: from its first line to its last repeat
    bool stopped;            // the line that ends the spell
    bool asItStands = false; // a reason line that was held: written as it stands
  };

  // The longest a spell's end waits after its last repeat.
  static constexpr Clock::duration MAX_QUIET = std::chrono::seconds(2);

  // `window`: how often a spell's count is said while it goes on (above 0).
  // `capacity`: how many different lines are followed at once; a line that
  // comes while that many are followed is written as it stands.
  explicit RepeatGate(Clock::duration window, std::size_t capacity = 1024)
      : window_(window), quiet_(std::min<Clock::duration>(MAX_QUIET, window / 2)), capacity_(capacity) {}

  Clock::duration Window() const { return window_; }
  Clock::duration Quiet() const { return quiet_; }

  // A condition line of `logger` (`key`: the line) came at `now`. Appends to
  // `due` what must be written before it. True: write the line after them;
  // false: it was counted.
  bool Admit(const std::string& logger, const std::string& key, const PAYLOAD& line, TimePoint now,
             std::vector<Summary>& due) {
    if (now >= earliest_) Collect(now, due);
    const auto found = spells_.find(key);
    if (found != spells_.end()) {
      Repeat(found->second, now);
      return false;
    }
    Follow(logger, key, line, now, due);
    ClearSaid(logger);
    return true;
  }

  // A line of `logger` that gives the reason (named `reasonKey`) of the
  // record that follows it came at `now`. False: it repeats the reasons of
  // the logger's record spell, at its place, and is held (its record
  // decides). True: write it after what is appended to `due` (the ends of
  // the logger's spells, and the lines it held).
  bool AdmitReason(const std::string& logger, const std::string& reasonKey, const PAYLOAD& line, TimePoint now,
                   std::vector<Summary>& due) {
    if (now >= earliest_) Collect(now, due);
    const Spell* spell = LiveSpell(logger);
    Reasons& reasons = reasons_[logger];
    if (spell != nullptr && spell->record && reasons.held.size() < spell->reasons.size() &&
        spell->reasons[reasons.held.size()] == reasonKey) {
      reasons.held.push_back(line);
      reasons.heldKeys.push_back(reasonKey);
      return false;
    }
    End(logger, due);
    reasons_[logger].said.push_back(reasonKey);
    return true;
  }

  // A record line of `logger` (`key`: the line) came at `now`, its reasons
  // the reason lines since the logger's last other line. False: the same
  // record after the same reasons as the logger's record spell, counted
  // (the reasons it held dropped). True: write it after what is appended to
  // `due` (the ends of the logger's spells, and the lines it held); a new
  // spell follows it.
  bool AdmitRecord(const std::string& logger, const std::string& key, const PAYLOAD& line, TimePoint now,
                   std::vector<Summary>& due) {
    if (now >= earliest_) Collect(now, due);
    const auto found = spells_.find(key);
    const auto reasons = reasons_.find(logger);
    const std::size_t held = reasons == reasons_.end() ? 0 : reasons->second.held.size();
    if (found != spells_.end() && found->second.record && found->second.reasons.size() == held) {
      if (reasons != reasons_.end()) reasons_.erase(reasons);
      Repeat(found->second, now);
      return false;
    }
    End(logger, due);
    std::vector<std::string> said;
    if (const auto after = reasons_.find(logger); after != reasons_.end()) {
      said = std::move(after->second.said);
      reasons_.erase(after);
    }
    Follow(logger, key, line, now, due, true, std::move(said));
    return true;
  }

  // A line of `logger` that begins a spell came at `now`: it is written
  // (after what is appended to `due`: the ends of the logger's spells, its
  // own spell's included), and the same line coming again is counted as a
  // repeat of it.
  void Begin(const std::string& logger, const std::string& key, const PAYLOAD& line, TimePoint now,
             std::vector<Summary>& due) {
    if (now >= earliest_) Collect(now, due);
    Follow(logger, key, line, now, due);
    ClearSaid(logger);
  }

  // A line of `logger` that is written whatever it repeats came at `now`
  // (an event, a DEBUG line). Appends to `due` what must be written before
  // it: the summaries due, and the end of each spell of `logger` that had
  // repeats; every spell of `logger` ends.
  void Pass(const std::string& logger, TimePoint now, std::vector<Summary>& due) {
    if (now >= earliest_) Collect(now, due);
    End(logger, due);
    ClearSaid(logger);
  }

  // Appends the lines due by `now` to `due`, in the order of their
  // deadlines, and forgets the spells that ended.
  void Collect(TimePoint now, std::vector<Summary>& due) {
    struct Due {
      TimePoint deadline;
      std::uint64_t seq;
      Summary summary;
    };
    std::vector<Due> found;
    // The reason lines a spell that ends held go out after its end.
    const auto release = [&](const Spell& spell, TimePoint deadline) {
      std::vector<Summary> held;
      Release(spell.logger, held);
      for (auto& line : held) found.push_back({deadline, spell.seq, std::move(line)});
    };
    earliest_ = wake_ = TimePoint::max();
    for (auto it = spells_.begin(); it != spells_.end();) {
      Spell& spell = it->second;
      if (spell.total == 0) {
        // Came once: nothing to say; forgotten after the quiet time.
        if (spell.firstAt + quiet_ <= now) {
          release(spell, spell.firstAt + quiet_);
          Forget(spell);
          it = spells_.erase(it);
          continue;
        }
        earliest_ = std::min(earliest_, spell.firstAt + quiet_);
        ++it;
        continue;
      }
      const TimePoint endAt = spell.lastAt + quiet_;
      if (endAt <= now) {
        found.push_back({endAt, spell.seq, Summary{spell.first, spell.total, spell.lastAt - spell.firstAt, true}});
        release(spell, endAt);
        Forget(spell);
        it = spells_.erase(it);
        continue;
      }
      if (spell.pending > 0 && spell.windowStart + window_ <= now) {
        found.push_back({spell.windowStart + window_, spell.seq,
                         Summary{spell.first, spell.pending, now - spell.windowStart, false}});
        spell.pending = 0;
        spell.windowStart = now;
      }
      const TimePoint next = spell.pending > 0 ? std::min(endAt, spell.windowStart + window_) : endAt;
      earliest_ = std::min(earliest_, next);
      wake_ = std::min(wake_, next);
      ++it;
    }
    std::stable_sort(found.begin(), found.end(), [](const Due& a, const Due& b) {
      return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
    });
    for (auto& entry : found) {
      due.push_back(std::move(entry.summary));
    }
  }

  // When the next line is due (TimePoint::max(): none is pending). A line
  // that came only once sets no time: it is forgotten on the next Admit,
  // Pass or Collect after its quiet time.
  TimePoint WakeAt() const { return wake_; }

  // The repeats not yet said, as summaries (the destination closes); the
  // gate is empty afterwards.
  void Drain(TimePoint now, std::vector<Summary>& due) {
    std::vector<std::pair<std::uint64_t, Summary>> found;
    for (auto& [key, spell] : spells_) {
      if (spell.pending > 0) {
        found.emplace_back(spell.seq, Summary{spell.first, spell.pending, now - spell.windowStart, false});
      }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : found) {
      due.push_back(std::move(entry.second));
    }
    for (auto& [logger, reasons] : reasons_) {
      for (auto& line : reasons.held) due.push_back(Summary{std::move(line), 0, {}, false, true});
    }
    spells_.clear();
    followed_.clear();
    reasons_.clear();
    earliest_ = wake_ = TimePoint::max();
  }

 private:
  struct Spell {
    PAYLOAD first;
    std::string logger;
    TimePoint firstAt;
    TimePoint lastAt;       // of its last repeat
    TimePoint windowStart;  // of the window that is counting
    std::size_t pending;    // repeats since the spell's last line
    std::size_t total;      // repeats since its first line
    std::uint64_t seq;      // order of the first lines
    bool record = false;                // a record, repeated with its reasons
    std::vector<std::string> reasons;   // a record's: the keys of the reason lines before it
  };

  // Per logger: its reason lines since its last other line.
  struct Reasons {
    std::vector<std::string> said;      // written
    std::vector<PAYLOAD> held;          // held: they repeat its record spell's
    std::vector<std::string> heldKeys;
  };

  // The spell of `logger` (a logger has one at most: a new line ends the
  // others), or null.
  const Spell* LiveSpell(const std::string& logger) const {
    const auto followed = followed_.find(logger);
    if (followed == followed_.end()) return nullptr;
    const auto spell = spells_.find(followed->second);
    return spell == spells_.end() ? nullptr : &spell->second;
  }

  // One more repeat of `spell` at `now`.
  void Repeat(Spell& spell, TimePoint now) {
    ++spell.total;
    ++spell.pending;
    spell.lastAt = now;
    const TimePoint next = std::min(spell.lastAt + quiet_, spell.windowStart + window_);
    wake_ = std::min(wake_, next);
    earliest_ = std::min(earliest_, next);
  }

  // The reason lines `logger` held are written after all (appended to
  // `due`, as they stand): they count as said.
  void Release(const std::string& logger, std::vector<Summary>& due) {
    const auto reasons = reasons_.find(logger);
    if (reasons == reasons_.end() || reasons->second.held.empty()) return;
    for (auto& line : reasons->second.held) due.push_back(Summary{std::move(line), 0, {}, false, true});
    auto& said = reasons->second.said;
    said.insert(said.end(), reasons->second.heldKeys.begin(), reasons->second.heldKeys.end());
    reasons->second.held.clear();
    reasons->second.heldKeys.clear();
  }

  // A line of `logger` other than a reason: the reasons said before it
  // belong to nothing that comes after it.
  void ClearSaid(const std::string& logger) { reasons_.erase(logger); }

  // Ends the spell of `logger`, written before a newer line of it: its end
  // line, when it had repeats, is appended to `due`, then the reason lines
  // the logger held; a line that came once is forgotten.
  void End(const std::string& logger, std::vector<Summary>& due) {
    const auto followed = followed_.find(logger);
    if (followed == followed_.end()) {
      Release(logger, due);
      return;
    }
    const auto found = spells_.find(followed->second);
    if (found != spells_.end()) {
      const Spell& spell = found->second;
      if (spell.total > 0) due.push_back(Summary{spell.first, spell.total, spell.lastAt - spell.firstAt, true});
      spells_.erase(found);
    }
    followed_.erase(followed);
    Release(logger, due);
  }

  // Ends the spells of `logger` (a newer line of it is about to be written)
  // and follows `line` from `now` on, unless as many lines as the gate can
  // follow are followed already.
  void Follow(const std::string& logger, const std::string& key, const PAYLOAD& line, TimePoint now,
              std::vector<Summary>& due, bool record = false, std::vector<std::string> reasons = {}) {
    End(logger, due);
    if (spells_.size() < capacity_) {
      spells_.emplace(key, Spell{line, logger, now, now, now, 0, 0, nextSeq_++, record, std::move(reasons)});
      followed_[logger] = key;
      earliest_ = std::min(earliest_, now + quiet_);
    }
  }

  // A spell leaves without a line (its end said, or a line that came once).
  void Forget(const Spell& spell) { followed_.erase(spell.logger); }

  Clock::duration window_;
  Clock::duration quiet_;
  std::size_t capacity_;
  std::unordered_map<std::string, Spell> spells_;
  // Per logger, the key of its spell: a line of a logger without one passes
  // at once.
  std::unordered_map<std::string, std::string> followed_;
  std::unordered_map<std::string, Reasons> reasons_;
  TimePoint earliest_ = TimePoint::max();  // the first time at which any spell changes
  TimePoint wake_ = TimePoint::max();      // the first time at which a line is due
  std::uint64_t nextSeq_ = 0;
};

}  // namespace gan::frame
