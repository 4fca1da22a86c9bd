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
// A round is one call of a server-side script that stores each value and
// publishes its announcement only when it was stored (calls of a batch are
// pipelined: one round trip for all of them), or, where the store runs no
// script, goes by plain commands: a pipeline of the stores, and each value's
// announcement once its store is answered. The announcements of a round go
// before the rounds that follow it, so by plain commands every round costs a
// round trip of its own. A store that refuses the script (a user without the right to run
// scripts, a server without them) gets the same round again by plain
// commands, and the rest of the batch too. Every write has its own result.
// Every operation is synchronous on the calling thread's connection
// (redisClient.hpp); WriteBatch gives the same batched write to a caller with
// a connection of its own.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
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

    // A batched write for a caller with a connection of its own: send the
    // commands TakeCommands() gives, in order, and hand each reply to
    // Answer(), in order, until Done(). Commands become due as replies come
    // (a value's announcement once its store is answered), so a caller that
    // sends them at once overlaps a round's announcements with the replies
    // to its later stores. The writes must outlive the batch, and the
    // commands taken must be sent before the batch changes (their views
    // point into it).
    //
    // Which form the rounds take is the caller's choice (`scriptedRound`);
    // what stays here is what keeps the writes' order and results whatever
    // the store runs: a script round the store refuses goes again by plain
    // commands before any later round, and the rounds after it too.
    class WriteBatch {
    public:
        // Every round is one script call of at most `scriptedRound` values
        // (a larger round is cut into calls of that many, all pipelined), or,
        // with 0, goes by plain commands: a pipeline of its stores, then the
        // announcements of what was stored, the next round after its stores'
        // replies.
        WriteBatch(std::vector<const StoreWrite*> writes, std::size_t scriptedRound);
        ~WriteBatch();
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;
        // The commands due now, after those taken before (empty: wait for
        // replies, or done).
        std::vector<redis::Argv> TakeCommands();
        // The reply to the oldest command taken and not answered yet.
        void Answer(const redis::Reply& reply);
        bool Done() const;
        // Commands taken and not answered.
        std::size_t Due() const { return expected_.size(); }
        // Whether every round of the batch was sent at least once (writes
        // added now go in rounds of their own, after them).
        bool AllSent() const { return nextRound_ == rounds_.size() && redo_.empty(); }
        // More writes, after the others (they start a round of their own).
        void Extend(std::vector<const StoreWrite*> more);
        // Writes, from the first, whose round is answered completely.
        std::size_t Completed() const { return completed_; }
        // One result per write (final for the completed ones).
        const std::vector<WriteResult>& Results() const { return results_; }
        // The store's text when it refused to run the script: the round was
        // sent again by plain commands, which the store did not refuse
        // alike, and the rest of the batch went by plain commands too.
        const std::optional<std::string>& ScriptRefused() const { return scriptRefused_; }
        // Script calls the store ran.
        std::size_t ScriptsRun() const { return scriptsRun_; }

    private:
        struct Round {
            std::size_t first = 0;      // its writes: [first, end)
            std::size_t end = 0;
            std::size_t values = 0;
            bool scripted = false;      // goes as one script call
            bool sent = false;          // its commands (the first of them) are due
            std::size_t storesDue = 0;  // by plain commands: stores not answered yet
            std::size_t due = 0;        // commands due or taken, not answered
            bool answered = false;
        };
        struct Expected {
            enum class Kind { Store, Announce, Script };
            Kind kind = Kind::Store;
            std::size_t write = 0;  // Store, Announce: the write; Script: the first write of the call
            std::size_t round = 0;
        };
        struct Texts;
        void Emit();
        void EmitScript(std::size_t r);
        void EmitPlain(std::size_t r);
        void EmitMessages(std::size_t r);
        void Push(redis::Argv command, const Expected& expected);
        void RoundAnswered(std::size_t r);
        void NoteStored(std::string_view path, std::size_t r);
        std::vector<const StoreWrite*> writes_;
        std::vector<Round> rounds_;
        std::size_t nextRound_ = 0;           // the next round never sent
        std::deque<std::size_t> redo_;        // script rounds to send again by plain commands
        std::optional<std::size_t> storing_;  // the plain round whose stores are due
        std::size_t scriptsDue_ = 0;          // script calls not answered
        std::size_t scriptsRun_ = 0;
        std::size_t scriptedRound_ = 0;       // 0 once the store refused the script
        std::vector<redis::Argv> out_;        // due, not taken
        std::vector<Expected> outExpected_;
        std::deque<Expected> expected_;       // taken, not answered
        std::unique_ptr<Texts> texts_;        // what the commands' views point into
        std::vector<WriteResult> results_;
        std::size_t completed_ = 0;
        std::size_t completedRounds_ = 0;
        std::optional<std::string> scriptRefused_;
        std::optional<std::size_t> judged_;   // the round whose plain replies judge the refusal
        std::map<std::string_view, std::size_t> storedIn_;  // point -> the latest round that stored it
    };

private:
    template <class F>
    auto guarded(const char* what, const std::string& path, F&& f) -> decltype(f());

    std::shared_ptr<redis::RedisClient> client_;
};

}  // namespace kor::rimo
