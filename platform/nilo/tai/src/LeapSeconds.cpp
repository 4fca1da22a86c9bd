/*
 * Looks up TAI-UTC for a UTC second in a leap-second table whose lines pair seconds since 1900
 * with an offset; lines that are comments, blank or unparseable are skipped, and the table path
 * comes from the environment or a default.
 */
#include <nilo/LeapSeconds.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace nilo {

namespace {
// Seconds from 1900-01-01 (the table's epoch) to 1970-01-01.
constexpr std::int64_t kNtpToUnixSeconds = 2208988800LL;
constexpr const char* kLeapSecondsEnv = "QE_LEAP_SECONDS_FILE";
constexpr const char* kLeapSecondsDefault = "/usr/share/zoneinfo/leap-seconds.list";
}  // namespace

std::string leapSecondsPath() {
  const char* path = std::getenv(kLeapSecondsEnv);
  // An empty variable counts as unset.
  if (path == nullptr || *path == '\0') return kLeapSecondsDefault;
  return path;
}

std::optional<int> taiMinusUtc(std::istream& table, std::int64_t utcSec) {
  std::optional<int> best;
  std::int64_t bestNtp = std::numeric_limits<std::int64_t>::min();
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    fields.imbue(std::locale::classic());
    long long ntp = 0;
    int offset = 0;
    if (!(fields >> ntp >> offset)) continue;
    // A plausible entry only: the table counts tens of seconds.
    if (ntp < 0 || offset < 0 || offset > 1000) continue;
    // Keeps the latest entry at or before utcSec in any line order: for 70000000, 2272060800 -
    // 2208988800 = 63072000 qualifies (10), 78796800 does not.
    if (ntp - kNtpToUnixSeconds <= utcSec && ntp >= bestNtp) {
      bestNtp = ntp;
      best = offset;
    }
  }
  return best;
}

std::optional<int> taiMinusUtcFromFile(const std::string& path, std::int64_t utcSec) {
  std::ifstream file(path);
  // Only an unopenable file fails here; a table with no entry early enough also gives nullopt.
  if (!file) return std::nullopt;
  return taiMinusUtc(file, utcSec);
}

}  // namespace nilo
