#pragma once
// Which log lines reach a destination when the same line comes again and
// again (a store that stays away, a peer that stays silent): the first line
// of a spell is written as it stands; the repeats are only counted, and at
// the end of every interval (10 s in the daemons) in which the line came
// again one summary line says how often ("<text> (repeated 143 times in
// 10 s)"); the first interval in which it did not come ends the spell with
// one more line ("<text> (stopped after repeating 360 times in 30 s)", at
// INFO). A line that came once is forgotten after one interval.
//
// "The same line" is the same logger, level and message. The gate only
// decides; its owner passes the time in (the tests their own clock) and
// writes what the gate hands back. Not thread-safe: the owner locks.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace pov {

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
    PAYLOAD first;           // the spell's first line
    std::size_t count;       // repeats in the period
    Clock::duration period;  // a summary: since the spell's last line; the end: from its first line to its last repeat
    bool stopped;            // the line that ends the spell
  };

  // `capacity`: how many different lines are followed at once; a line that
  // comes while that many are followed is written as it stands.
  explicit RepeatGate(Clock::duration interval, std::size_t capacity = 1024)
      : interval_(interval), capacity_(capacity) {}

  // A line with `key` came at `now`. Summaries due by `now` are appended to
  // `due` first. True: write the line as it stands; false: it was counted.
  bool Admit(const std::string& key, const PAYLOAD& line, TimePoint now, std::vector<Summary>& due) {
    if (now >= earliest_) {
      Collect(now, due);
    }
    const auto found = spells_.find(key);
    if (found == spells_.end()) {
      if (spells_.size() < capacity_) {
        spells_.emplace(key, Spell{line, now, now, now, 0, 0, false, nextSeq_++});
        earliest_ = std::min(earliest_, now + interval_);
      }
      return true;
    }
    Spell& spell = found->second;
    ++spell.inWindow;
    ++spell.total;
    spell.lastAt = now;
    wake_ = std::min(wake_, spell.windowStart + interval_);
    return false;
  }

  // Appends the summaries due by `now` to `due`, in the order of their
  // deadlines, and forgets the spells that ended.
  void Collect(TimePoint now, std::vector<Summary>& due) {
    struct Due {
      TimePoint deadline;
      std::uint64_t seq;
      Summary summary;
    };
    std::vector<Due> found;
    earliest_ = wake_ = TimePoint::max();
    for (auto it = spells_.begin(); it != spells_.end();) {
      Spell& spell = it->second;
      TimePoint deadline = spell.windowStart + interval_;
      if (deadline <= now) {
        if (spell.inWindow == 0) {
          if (spell.summarised) {
            found.push_back({deadline, spell.seq, Summary{spell.first, spell.total, spell.lastAt - spell.firstAt, true}});
          }
          it = spells_.erase(it);
          continue;
        }
        found.push_back({deadline, spell.seq, Summary{spell.first, spell.inWindow, now - spell.windowStart, false}});
        spell.windowStart = now;
        spell.inWindow = 0;
        spell.summarised = true;
        deadline = now + interval_;
      }
      earliest_ = std::min(earliest_, deadline);
      if (spell.inWindow > 0 || spell.summarised) {
        wake_ = std::min(wake_, deadline);
      }
      ++it;
    }
    std::sort(found.begin(), found.end(), [](const Due& a, const Due& b) {
      return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
    });
    for (auto& entry : found) {
      due.push_back(std::move(entry.summary));
    }
  }

  // When the next summary is due (TimePoint::max(): none is pending). A
  // line that came only once sets no time: it is forgotten on the next
  // Admit or Collect after its interval.
  TimePoint WakeAt() const { return wake_; }

  // The repeats not yet said, as summaries (the destination closes); the
  // gate is empty afterwards.
  void Drain(TimePoint now, std::vector<Summary>& due) {
    std::vector<std::pair<std::uint64_t, Summary>> found;
    for (auto& [key, spell] : spells_) {
      if (spell.inWindow > 0) {
        found.emplace_back(spell.seq, Summary{spell.first, spell.inWindow, now - spell.windowStart, false});
      }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : found) {
      due.push_back(std::move(entry.second));
    }
    spells_.clear();
    earliest_ = wake_ = TimePoint::max();
  }

 private:
  struct Spell {
    PAYLOAD first;
    TimePoint firstAt;
    TimePoint lastAt;
    TimePoint windowStart;  // of the interval that is counting
    std::size_t inWindow;   // repeats since the spell's last line
    std::size_t total;      // repeats since its first line
    bool summarised;        // a summary was written: the end is said too
    std::uint64_t seq;      // order of the first lines
  };

  Clock::duration interval_;
  std::size_t capacity_;
  std::unordered_map<std::string, Spell> spells_;
  TimePoint earliest_ = TimePoint::max();  // the first deadline of any spell
  TimePoint wake_ = TimePoint::max();      // the first deadline of a spell with repeats
  std::uint64_t nextSeq_ = 0;
};

}  // namespace pov
