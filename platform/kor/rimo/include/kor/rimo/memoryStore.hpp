// In-memory store for unit tests. Every operation can be made to fail, and
// every announcement is recorded, so tests can check the order and content
// of what a write did.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "kor/rimo/rimoStore.hpp"

namespace kor::rimo {

class MemoryStore : public RimoStore {
public:
    enum class Op {
        PointExists, CreatePoint, PointType, RemovePoint, WriteValue, WriteDataLocation, ReadValue,
        WriteRaw, ExpireOldRaw, Lock, Unlock, Publish
    };

    using Announcement = kor::rimo::Announcement;

    std::string Describe() const override { return "memory"; }

    bool PointExists(const std::string& path) override;
    bool CreatePoint(const std::string& path, std::int32_t dataType) override;
    std::optional<std::int32_t> PointType(const std::string& path) override;
    void RemovePoint(const std::string& path) override;
    void WriteValue(const std::string& path, StoredValue value, const StoreExpiry& policy,
                    std::optional<kor::rimo::Announcement> announcement) override;
    void WriteDataLocation(const std::string& path, const StoredValue& value) override;
    std::optional<StoredValue> ReadValue(const std::string& path) override;
    std::int32_t WriteRaw(const std::string& alias, const std::string& path, const std::string& key,
                          std::string_view bytes, std::int64_t sliceSetting, const StoreExpiry& policy) override;
    void ExpireOldRaw(const std::string& alias, const std::string& path, const StoreExpiry& policy) override;
    std::optional<std::string> ReadRaw(const std::string& alias, const std::string& path,
                                       const std::string& key) override;
    std::string Lock(const std::string& path, std::chrono::milliseconds acquireTimeout,
                     std::chrono::milliseconds lease) override;
    bool Unlock(const std::string& path, const std::string& id) override;
    void Publish(const std::string& channel, std::string_view bytes) override;
    void Ping() override {}

    // Failure injection: the next `times` calls of op throw what `make`
    // returns (times < 0: every call until cleared).
    void FailOn(Op op, std::function<std::exception_ptr()> make, int times = 1);
    void ClearFailures();
    // Unlock returns false (without releasing) for the next `times` calls.
    void UnlockReturnsFalse(int times = 1);

    // Observations.
    std::vector<Announcement> Announcements() const;
    void ClearAnnouncements();
    int Calls(Op op) const;
    std::vector<Op> CallLog() const;
    std::vector<StoredValue> History(const std::string& path) const;   // every WriteValue/WriteDataLocation
    std::size_t RawCount(const std::string& alias, const std::string& path) const;
    bool IsLocked(const std::string& path) const;

    // A lock held by someone else (tests of the lock time-out).
    std::string HoldLock(const std::string& path);

private:
    void enter(Op op);   // counts the call and raises an injected failure

    struct Failure {
        std::function<std::exception_ptr()> make;
        int times = 0;
    };
    struct Point {
        std::int32_t dataType = 0;
        std::optional<StoredValue> value;
        std::vector<StoredValue> history;
    };
    struct RawEntry {
        std::string key;
        std::vector<std::string> slices;
        std::uint64_t order = 0;
    };

    mutable std::mutex m_;
    std::condition_variable lockFreed_;
    std::map<std::string, Point> points_;
    std::map<std::string, std::vector<RawEntry>> raw_;   // alias + "\n" + path
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> locks_;
    std::map<Op, Failure> failures_;
    std::map<Op, int> calls_;
    std::vector<Op> log_;
    std::vector<Announcement> announcements_;
    std::uint64_t nextId_ = 1;
    int unlockFalse_ = 0;
};

}  // namespace kor::rimo
