/*
 * Names the channels for a path's announcements and for a channel type. Gives the store a default
 * batched write that performs each write alone through WriteValue or Publish, turning any
 * exception into a Refused result for that write and going on with the rest.
 */
#include "kor/rimo/rimoStore.hpp"

#include <exception>

namespace kor::rimo {

std::string AnnouncementChannelForPath(const std::string& path) { return "rimo:ann:" + path; }
std::string ChannelForType(int channelType) { return "rimo:ch:" + std::to_string(channelType); }

std::vector<WriteResult> RimoStore::Write(const std::vector<StoreWrite>& writes) {
    std::vector<WriteResult> results(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const StoreWrite& w = writes[i];
        try {
            // A message with no announcement does nothing and keeps the default result.
            if (w.path.empty()) {
                if (w.announcement) Publish(w.announcement->channel, w.announcement->bytes);
            } else {
                WriteValue(w.path, w.value, StoreExpiry{}, w.announcement);
            }
        } catch (const std::exception& e) {
            results[i] = WriteResult{WriteResult::Outcome::Refused, e.what()};
        }
    }
    return results;
}

}  // namespace kor::rimo
