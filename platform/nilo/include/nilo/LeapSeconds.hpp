#pragma once
// Reading of tzdata's leap-second table (leap-seconds.list): lines of
// "<NTP seconds since 1900-01-01> <TAI-UTC in s>" with '#' comments.
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace nilo {

// The table the TAI clock reads: $QE_LEAP_SECONDS_FILE when set and not
// empty, else the system's tzdata table.
std::string leapSecondsPath();

// TAI-UTC in whole seconds valid at utcSec (seconds since 1970-01-01 UTC):
// the offset of the latest entry at or before utcSec. Empty when the table
// holds no such entry. Malformed lines are skipped.
std::optional<int> taiMinusUtc(std::istream& table, std::int64_t utcSec);

// The same from a file; empty also when the file cannot be read.
std::optional<int> taiMinusUtcFromFile(const std::string& path, std::int64_t utcSec);

}  // namespace nilo
