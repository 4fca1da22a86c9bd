// The store on Redis.
//
// Keys (all binary-safe, sent as separate arguments):
//   rimo:val:<path>                 hash: type, ts, quality, loc, trace, slices,
//                                   esize, ecount, bin (value bytes), text
//                                   (the value as text, for people), key
//   rimo:lock:<path>                the point's lock: a random id, with a lease
//   rimo:ext:<alias>:<path>:<key>:<i>  raw value slices, with a time to live
//   rimo:extidx:<alias>:<path>      sorted set of the raw keys of a point
// Channels: rimo:ann:<path> (writes of a point), rimo:ch:<type> (creation 1,
// metadata switch 2).
//
// A value's announcement is published only once the value was stored, and
// the server sees the writes of a point in their order (store, announce,
// store, ...). Writes go in rounds: a round holds at most one write per
// point and ends after a message of its own (a creation, a metadata switch).
// A small round is one call of a server-side script that stores each value
// and publishes its announcement only when it was stored; a large one is a
// pipeline of the stores, then one of the announcements of what was stored
// (a script call costs the server more per write than the plain commands do,
// a second pipeline one round trip). The announcements of a round go in the
// same pipeline as the rounds that follow it. Every write has its own result.
// Every operation is synchronous on the calling thread's connection
// (redisClient.hpp); WriteBatch gives the same batched write to a caller with
// a connection of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kor/rimo/redisClient.hpp"
#include "kor/rimo/rimoStore.hpp"

namespace kor::rimo {

class RedisStore : public RimoStore {
public:
    explicit RedisStore(std::shared_ptr<redis::RedisClient> client);
    ~RedisStore() override;

    std::string Describe() const override;

    bool PointExists(const std::string& path) override;
    bool CreatePoint(const std::string& path, std::int32_t dataType) override;
    std::optional<std::int32_t> PointType(const std::string& path) override;
    void RemovePoint(const std::string& path) override;
    void WriteValue(const std::string& path, StoredValue value, const StoreExpiry& policy,
                    std::optional<Announcement> announcement) override;
    void WriteDataLocation(const std::string& path, const StoredValue& value) override;
    std::optional<StoredValue> ReadValue(const std::string& path) override;
    std::vector<WriteResult> Write(const std::vector<StoreWrite>& writes) override;
    std::int32_t WriteRaw(const std::string& alias, const std::string& path, const std::string& key,
                          std::string_view bytes, std::int64_t sliceSetting, const StoreExpiry& policy) override;
    void ExpireOldRaw(const std::string& alias, const std::string& path, const StoreExpiry& policy) override;
    std::optional<std::string> ReadRaw(const std::string& alias, const std::string& path,
                                       const std::string& key) override;
    std::string Lock(const std::string& path, std::chrono::milliseconds acquireTimeout,
                     std::chrono::milliseconds lease) override;
    bool Unlock(const std::string& path, const std::string& id) override;
    void Publish(const std::string& channel, std::string_view bytes) override;
    void Ping() override;
    std::size_t CountPresent(const std::vector<std::string>& paths) override;

    redis::RedisClient& client() { return *client_; }
    const redis::ServerAddress& address() const { return client_->address(); }

    // Superseded raw values live this long when the policy gives no time (s).
    static constexpr std::int64_t kDefaultRawTtlSeconds = 300;
    // A round of at most this many writes is one script call.
    static constexpr std::size_t kScriptedRound = 8;

    // A batched write, step by step, for a connection of the caller's own:
    // send Commands(), hand their replies to Answer(), until Done(). The
    // writes must outlive the batch.
    class WriteBatch {
    public:
        explicit WriteBatch(std::vector<const StoreWrite*> writes);
        ~WriteBatch();
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;
        // What to send now: the announcements of the last round of stores,
        // then the rounds that can go without waiting. Empty when done.
        const std::vector<redis::Argv>& Commands() const { return commands_; }
        // The replies to Commands(), in order.
        void Answer(const std::vector<redis::Reply>& replies);
        bool Done() const { return commands_.empty(); }
        // Whether writes added now can go in this step (it holds no stores
        // whose replies the next step needs).
        bool Open() const;
        // More writes, after all the others (they start a round of their own).
        void Extend(std::vector<const StoreWrite*> more);
        // Writes, from the first, whose round is answered completely.
        std::size_t Completed() const { return completed_; }
        // One result per write (final for the completed ones).
        const std::vector<WriteResult>& Results() const { return results_; }

    private:
        struct Round;
        struct Expected;
        struct Texts;
        void NextStep();
        void EmitRounds();
        std::vector<const StoreWrite*> writes_;
        std::vector<Round> rounds_;
        std::size_t nextRound_ = 0;
        std::vector<std::size_t> announce_;  // writes whose announcement goes next
        std::size_t announceRound_ = 0;      // the round they belong to
        std::vector<Expected> expected_;     // what each command of the step is for
        std::unique_ptr<Texts> texts_;       // what the commands' views point into
        std::vector<redis::Argv> commands_;
        bool stepHasStores_ = false;         // the step holds a large round's stores
        std::vector<WriteResult> results_;
        std::size_t completed_ = 0;
    };

private:
    template <class F>
    auto guarded(const char* what, const std::string& path, F&& f) -> decltype(f());

    std::shared_ptr<redis::RedisClient> client_;
};

}  // namespace kor::rimo
