#pragma once

#include <cstddef>

namespace kor::vux::detail {

// Largest encoded sample accepted from the network; a larger frame is an
// invalid data event.
constexpr std::size_t kMaxSampleBytes = 1024 * 1024;
// Largest topic or type-name frame accepted.
constexpr std::size_t kMaxNameBytes = 4096;
// Messages above this size make the socket drop the sending peer before
// they are read at all.
constexpr long long kMaxMessageBytes = 4LL * 1024 * 1024;

}  // namespace kor::vux::detail
