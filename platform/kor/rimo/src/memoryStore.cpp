/*
 * An in-memory store that keeps points, value histories, raw-value slices, leased locks and
 * published announcements in maps guarded by the single mutex m_, and also counts calls and can
 * inject failures. Each store operation first passes through enter, which logs the call and may
 * throw an injected exception before any state changes. The inspection helpers (ReadRaw, HoldLock,
 * Announcements, Calls, CallLog, History, RawCount, IsLocked) skip enter, so they are never
 * counted and never fail. Locks hold an owner id and a lease end on the steady clock, and Lock
 * waiters sleep on lockFreed_ until Unlock wakes them or a deadline passes.
 */
#include "kor/rimo/memoryStore.hpp"

#include <kor/vux/VuxException.hpp>

#include <algorithm>

namespace kor::rimo {

// The exception is made under the lock but thrown after the lock is released, so m_ is never held
// while unwinding and the caller's own locked work never runs. A negative times fails every call
// for good, because only positive counts are decremented. A positive count goes down once per call
// and the entry is erased at 0, so times 2 makes two calls throw and lets the third through.
void MemoryStore::enter(Op op) {
    std::exception_ptr ex;
    {
        std::lock_guard<std::mutex> g(m_);
        ++calls_[op];
        log_.push_back(op);
        auto it = failures_.find(op);
        if (it != failures_.end() && it->second.times != 0) {
            ex = it->second.make();
            if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
        }
    }
    if (ex) std::rethrow_exception(ex);
}

void MemoryStore::FailOn(Op op, std::function<std::exception_ptr()> make, int times) {
    std::lock_guard<std::mutex> g(m_);
    // Replaces any earlier failure set for the same operation, including its remaining count.
    failures_[op] = Failure{std::move(make), times};
}
void MemoryStore::ClearFailures() {
    std::lock_guard<std::mutex> g(m_);
    failures_.clear();
    // Also cancels any forced false results still pending from UnlockReturnsFalse.
    unlockFalse_ = 0;
}
void MemoryStore::UnlockReturnsFalse(int times) {
    std::lock_guard<std::mutex> g(m_);
    unlockFalse_ = times;
}

bool MemoryStore::PointExists(const std::string& path) {
    enter(Op::PointExists);
    std::lock_guard<std::mutex> g(m_);
    return points_.count(path) != 0;
}
bool MemoryStore::CreatePoint(const std::string& path, std::int32_t dataType) {
    enter(Op::CreatePoint);
    std::lock_guard<std::mutex> g(m_);
    // Creating an existing path returns false and leaves its stored type unchanged.
    if (points_.count(path)) return false;
    points_[path].dataType = dataType;
    return true;
}
std::optional<std::int32_t> MemoryStore::PointType(const std::string& path) {
    enter(Op::PointType);
    std::lock_guard<std::mutex> g(m_);
    auto it = points_.find(path);
    if (it == points_.end()) return std::nullopt;
    return it->second.dataType;
}
void MemoryStore::RemovePoint(const std::string& path) {
    enter(Op::RemovePoint);
    std::lock_guard<std::mutex> g(m_);
    points_.erase(path);
}
void MemoryStore::WriteValue(const std::string& path, StoredValue value, const StoreExpiry&,
                             std::optional<kor::rimo::Announcement> announcement) {
    enter(Op::WriteValue);
    {
        std::lock_guard<std::mutex> g(m_);
        // operator[] adds an entry for an unknown path. The new value is appended to the history
        // and also becomes the current value.
        auto& p = points_[path];
        p.history.push_back(value);
        p.value = std::move(value);
    }
    // Publishing happens after the lock is released and only when the store step did not throw.
    // Publish goes through enter itself, so it is counted and can fail separately after the value
    // is already stored.
    if (announcement) Publish(announcement->channel, announcement->bytes);
}
void MemoryStore::WriteDataLocation(const std::string& path, const StoredValue& value) {
    enter(Op::WriteDataLocation);
    std::lock_guard<std::mutex> g(m_);
    auto& p = points_[path];
    p.value = value;
    p.history.push_back(value);
}
std::optional<StoredValue> MemoryStore::ReadValue(const std::string& path) {
    enter(Op::ReadValue);
    std::lock_guard<std::mutex> g(m_);
    auto it = points_.find(path);
    if (it == points_.end()) return std::nullopt;
    return it->second.value;
}
std::int32_t MemoryStore::WriteRaw(const std::string& alias, const std::string& path, const std::string& key,
                                   std::string_view bytes, std::int64_t sliceSetting, const StoreExpiry&) {
    enter(Op::WriteRaw);
    std::lock_guard<std::mutex> g(m_);
    RawEntry e;
    e.key = key;
    // nextId_ is one counter shared with the lock ids, so raw entries are numbered in write order
    // across every alias and path.
    e.order = nextId_++;
    e.slices = SliceRawValue(bytes, sliceSetting);
    auto n = static_cast<std::int32_t>(e.slices.size());
    // Raw entries are keyed by alias and path joined with a newline.
    raw_[alias + "\n" + path].push_back(std::move(e));
    return n;
}
void MemoryStore::ExpireOldRaw(const std::string& alias, const std::string& path, const StoreExpiry& policy) {
    enter(Op::ExpireOldRaw);
    // A disabled policy returns after the call is counted and removes nothing. An enabled one
    // keeps only the newest entry, whatever its setting, so 3 entries become 1.
    if (!policy.enabled) return;
    std::lock_guard<std::mutex> g(m_);
    auto& v = raw_[alias + "\n" + path];
    if (v.size() > 1) v.erase(v.begin(), v.end() - 1);
}
std::optional<std::string> MemoryStore::ReadRaw(const std::string& alias, const std::string& path,
                                                const std::string& key) {
    std::lock_guard<std::mutex> g(m_);
    auto it = raw_.find(alias + "\n" + path);
    if (it == raw_.end()) return std::nullopt;
    // The first entry with a matching key wins, which is the oldest one still kept, and its slices
    // are joined back together in order.
    for (const auto& e : it->second) {
        if (e.key == key) {
            std::string out;
            for (const auto& s : e.slices) out += s;
            return out;
        }
    }
    return std::nullopt;
}
std::string MemoryStore::Lock(const std::string& path, std::chrono::milliseconds acquireTimeout,
                              std::chrono::milliseconds lease) {
    enter(Op::Lock);
    std::unique_lock<std::mutex> g(m_);
    // The deadline is fixed once, before the loop. A lock whose lease has ended counts as free and
    // is overwritten, not erased. With a zero timeout and a live holder the first pass throws at
    // once.
    const auto deadline = std::chrono::steady_clock::now() + acquireTimeout;
    for (;;) {
        auto it = locks_.find(path);
        const auto now = std::chrono::steady_clock::now();
        if (it == locks_.end() || it->second.second <= now) break;
        if (now >= deadline)
            throw kor::vux::TimeoutException("Timeout while waiting for the lock of data point " + path);
        // Sleeps until the deadline or the holder's lease end, whichever comes first, and the loop
        // checks again after any wakeup. With a 2 s timeout and a lease ending in 1 s, it wakes
        // after 1 s and takes the lock.
        lockFreed_.wait_until(g, std::min(deadline, it->second.second));
    }
    std::string id = "lock-" + std::to_string(nextId_++);
    locks_[path] = {id, std::chrono::steady_clock::now() + lease};
    return id;
}
bool MemoryStore::Unlock(const std::string& path, const std::string& id) {
    enter(Op::Unlock);
    std::lock_guard<std::mutex> g(m_);
    // Each forced false is used up before the id is checked, and the lock stays held.
    if (unlockFalse_ > 0) {
        --unlockFalse_;
        return false;
    }
    auto it = locks_.find(path);
    // A wrong id or no lock gives false and leaves the lock alone. The matching id still releases
    // a lock whose lease has already ended.
    if (it == locks_.end() || it->second.first != id) return false;
    locks_.erase(it);
    // Wakes every waiter in Lock so each can check the path again.
    lockFreed_.notify_all();
    return true;
}
std::string MemoryStore::HoldLock(const std::string& path) {
    std::lock_guard<std::mutex> g(m_);
    std::string id = "held-" + std::to_string(nextId_++);
    // Takes the path for an hour at once, replacing any current holder, and wakes no waiters.
    locks_[path] = {id, std::chrono::steady_clock::now() + std::chrono::hours(1)};
    return id;
}
void MemoryStore::Publish(const std::string& channel, std::string_view bytes) {
    enter(Op::Publish);
    std::lock_guard<std::mutex> g(m_);
    announcements_.push_back({channel, std::string(bytes)});
}

std::vector<MemoryStore::Announcement> MemoryStore::Announcements() const {
    std::lock_guard<std::mutex> g(m_);
    return announcements_;
}
void MemoryStore::ClearAnnouncements() {
    std::lock_guard<std::mutex> g(m_);
    announcements_.clear();
}
int MemoryStore::Calls(Op op) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}
std::vector<MemoryStore::Op> MemoryStore::CallLog() const {
    std::lock_guard<std::mutex> g(m_);
    return log_;
}
std::vector<StoredValue> MemoryStore::History(const std::string& path) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = points_.find(path);
    return it == points_.end() ? std::vector<StoredValue>{} : it->second.history;
}
std::size_t MemoryStore::RawCount(const std::string& alias, const std::string& path) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = raw_.find(alias + "\n" + path);
    return it == raw_.end() ? 0 : it->second.size();
}
bool MemoryStore::IsLocked(const std::string& path) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = locks_.find(path);
    // An entry whose lease has ended reads as unlocked even though it stays in the map.
    return it != locks_.end() && it->second.second > std::chrono::steady_clock::now();
}

}  // namespace kor::rimo
