/*
 * Keeps data points in Redis: each point is a hash of its value's fields, raw values are sliced
 * into hashes listed in one sorted set per alias and path, and locks are keys set only when
 * absent, with a lease. Every method runs its commands inside guarded, which turns a Redis error
 * into the store's error, naming the action and the path. Batched writes go through WriteBatch:
 * Extend splits the writes into rounds, Emit queues the commands a round may send, and
 * TakeCommands hands them to the caller. Answer must then get each reply in the order those
 * commands were taken, and each answer may free later rounds.
 */
#include "kor/rimo/redisStore.hpp"

#include <kor/vux/VuxException.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "recordKeys.hpp"
#include "storeErrors.hpp"

namespace kor::rimo {

namespace {

// Every key name starts with rimo:, and a raw key joins alias, path and key with colons.
std::string lockKey(const std::string& path) { return "rimo:lock:" + path; }
std::string rawKey(const std::string& alias, const std::string& path, const std::string& key) {
    return "rimo:ext:" + alias + ":" + path + ":" + key;
}
std::string rawIndex(const std::string& alias, const std::string& path) {
    return "rimo:extidx:" + alias + ":" + path;
}

// Returns 32 lowercase hex digits from two 64-bit draws, with the lowest nibble of each draw
// first; the generator is seeded once per thread, so threads never share its state.
std::string randomId() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 0; i < 2; ++i) {
        auto v = rng();
        for (int j = 0; j < 16; ++j) s[i * 16 + j] = hex[(v >> (4 * j)) & 0xf];
    }
    return s;
}

// Gives 0 for text that is not a number or is out of range, so a damaged field reads as 0 instead
// of throwing; a numeric prefix such as 12x reads as 12.
long long toLL(const std::string& s) {
    try {
        return std::stoll(s);
    } catch (...) {
        return 0;
    }
}

// The fields of a point's value record. The numbers are held here as text,
// so the views of a command stay valid while it is sent.
struct ValueHash {
    // Converts the seven numeric fields to text once. The trace, text and location key are taken
    // from the value at each append, so that value must also outlive the command.
    explicit ValueHash(const StoredValue& v)
        : type(std::to_string(v.dataType)), ts(std::to_string(v.timestamp)), quality(std::to_string(v.quality)),
          loc(std::to_string(v.dataLocation)), slices(std::to_string(v.numOfSlices)),
          esize(std::to_string(v.elementSize)), ecount(std::to_string(v.elementCount)) {}

    // The 11 fields and their values.
    void AppendFields(redis::Argv& argv, const StoredValue& v, std::string_view bin) const {
        argv.insert(argv.end(), {"type", type, "ts", ts, "quality", quality, "loc", loc, "trace", v.tracingContext,
                                 "slices", slices, "esize", esize, "ecount", ecount, "bin", bin, "text", v.text,
                                 "key", v.dataLocationKey});
    }
    // Their values only, in the same order (the write script's arguments).
    void AppendValues(redis::Argv& argv, const StoredValue& v, std::string_view bin) const {
        argv.insert(argv.end(), {type, ts, quality, loc, v.tracingContext, slices, esize, ecount, bin, v.text,
                                 v.dataLocationKey});
    }

    // Builds a complete HSET of all eleven fields onto key; on an existing hash it replaces these
    // fields and leaves any others as they are.
    redis::Argv Hset(const std::string& key, const StoredValue& v, std::string_view bin) const {
        redis::Argv argv{"HSET", key};
        AppendFields(argv, v, bin);
        return argv;
    }

    std::string type, ts, quality, loc, slices, esize, ecount;
};

// Deletes the lock only while it still holds the caller's id and returns 1 then, 0 otherwise, so a
// lock taken by another holder after the lease ended is left alone.
const char* kUnlockScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

}  // namespace

// Runs f and turns any redis::RedisError into the store's error for the action and path; other
// exceptions, such as the lock timeout, pass through unchanged.
template <class F>
auto RedisStore::guarded(const char* what, const std::string& path, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const redis::RedisError& e) {
        ThrowStoreError(e, what, path);
    }
}

// ---------------------------------------------------------------- batched writes

namespace {

// Stores values and publishes their announcements, in order. For each write
// 14 arguments: the hash key ("" for a message of its own), the values of
// the record's 11 fields in the order of ValueHash, the channel ("" for
// none) and the message. The field names are the script's own: fewer
// arguments cost the server less. The result has one entry per write: 1
// (stored, and announced when it had an announcement), the store's error
// (the value refused, nothing announced) or the store's error text as a
// string (stored, the announcement refused).
const char* const kWriteScript = R"lua(
local out, i, j, n = {}, 1, 1, #ARGV
while j <= n do
  local r = 1
  if ARGV[j] ~= '' then
    r = redis.pcall('HSET', ARGV[j], 'type', ARGV[j + 1], 'ts', ARGV[j + 2], 'quality', ARGV[j + 3],
                    'loc', ARGV[j + 4], 'trace', ARGV[j + 5], 'slices', ARGV[j + 6], 'esize', ARGV[j + 7],
                    'ecount', ARGV[j + 8], 'bin', ARGV[j + 9], 'text', ARGV[j + 10], 'key', ARGV[j + 11])
  end
  if type(r) == 'table' and r.err then
    out[i] = r
  else
    out[i] = 1
    if ARGV[j + 12] ~= '' then
      local p = redis.pcall('PUBLISH', ARGV[j + 12], ARGV[j + 13])
      if type(p) == 'table' and p.err then out[i] = p.err end
    end
  end
  i = i + 1
  j = j + 14
end
return out
)lua";
// Hash key, 11 values, channel and message: the stride by which the script advances j.
constexpr std::size_t kScriptArgumentsPerWrite = 14;

using Outcome = WriteResult::Outcome;

}  // namespace

// The texts the commands point into: deques, so that what the commands
// taken point into stays where it is when more writes come.
struct RedisStore::WriteBatch::Texts {
    // Each value write adds one key and one hash at the same index, which of records; a message of
    // its own adds neither, so its entry in of is unused.
    std::deque<std::string> keys;
    std::deque<ValueHash> hashes;
    std::vector<std::size_t> of;  // write -> its key and hash (values only)
};

// scriptedRound caps the values of one script call: 0 sends every round by plain commands, and
// SIZE_MAX leaves rounds uncut.
RedisStore::WriteBatch::WriteBatch(std::vector<const StoreWrite*> writes, std::size_t scriptedRound)
    : scriptedRound_(scriptedRound), texts_(std::make_unique<Texts>()) {
    Extend(std::move(writes));
}

RedisStore::WriteBatch::~WriteBatch() = default;

// Appends writes and splits the new ones into rounds in which no path repeats, so a round sends at
// most one store per point. A message of its own stays in its round but closes it, and a repeated
// path or a full script call starts a new round. Example: A, B, A gives rounds [0,2) and [2,3); A,
// message, B also gives [0,2) and [2,3). No round spans the writes of two Extend calls.
void RedisStore::WriteBatch::Extend(std::vector<const StoreWrite*> more) {
    const std::size_t from = writes_.size();
    writes_.insert(writes_.end(), more.begin(), more.end());
    results_.resize(writes_.size());
    texts_->of.resize(writes_.size());
    Round round;
    round.first = round.end = from;
    std::set<std::string_view> paths;
    bool closed = false;  // after a message, the next value starts a round
    const auto close = [&](std::size_t at) {
        round.end = at;
        round.scripted = round.values > 0 && scriptedRound_ > 0;
        rounds_.push_back(round);
        round = Round{};
        round.first = round.end = at;
        paths.clear();
        closed = false;
    };
    for (std::size_t w = from; w < writes_.size(); ++w) {
        const StoreWrite& write = *writes_[w];
        if (write.path.empty()) {
            closed = true;
            continue;
        }
        // A round that takes scripts is one call of at most `scriptedRound_`
        // values: a larger one is cut, its calls pipelined like any others.
        if (closed || paths.count(write.path) != 0 || (scriptedRound_ > 0 && round.values == scriptedRound_)) close(w);
        paths.insert(write.path);
        ++round.values;
        texts_->of[w] = texts_->keys.size();
        texts_->keys.push_back(ValueKey(write.path));
        texts_->hashes.emplace_back(write.value);
    }
    // Closes the last round unless no write was added. A batch of messages alone still makes one
    // round, which has no values and so is never scripted.
    if (writes_.size() > round.first) close(writes_.size());
    Emit();
}

// Answer pairs each reply with the front of expected_, so replies must reach it in the order the
// commands were taken, across all calls.
std::vector<redis::Argv> RedisStore::WriteBatch::TakeCommands() {
    std::vector<redis::Argv> taken;
    taken.swap(out_);
    expected_.insert(expected_.end(), outExpected_.begin(), outExpected_.end());
    outExpected_.clear();
    return taken;
}

bool RedisStore::WriteBatch::Done() const {
    // Finished only when no command is queued or awaiting a reply, AllSent holds, and no plain
    // round still awaits its stores.
    return out_.empty() && expected_.empty() && AllSent() && !storing_;
}

// Every command adds to its round's due, which Answer counts down; a round can count as answered
// only once due is back to 0.
void RedisStore::WriteBatch::Push(redis::Argv command, const Expected& expected) {
    out_.push_back(std::move(command));
    outExpected_.push_back(expected);
    ++rounds_[expected.round].due;
}

// Sends what may go now. Script calls go one after the other; a plain round
// waits until every earlier script call is answered (one the store refused
// is sent again by plain commands first) and until the stores of the plain
// round before it are answered (its announcements go first: a point of
// both rounds is stored, announced, stored, ...).
void RedisStore::WriteBatch::Emit() {
    while (!storing_) {
        if (!redo_.empty()) {
            // A refused script round is redone only after every script call already sent is
            // answered, since those answers may add rounds to redo or record points as stored
            // later.
            if (scriptsDue_ > 0) return;
            const std::size_t r = redo_.front();
            redo_.pop_front();
            EmitPlain(r);
            continue;
        }
        if (nextRound_ >= rounds_.size()) return;
        const std::size_t r = nextRound_;
        if (rounds_[r].scripted && scriptedRound_ > 0) {
            ++nextRound_;
            EmitScript(r);
            continue;
        }
        // A plain round waits for pending scripts, so that a refused earlier script is redone
        // before it and values keep their order.
        if (scriptsDue_ > 0) return;
        ++nextRound_;
        EmitPlain(r);
    }
}

void RedisStore::WriteBatch::EmitScript(std::size_t r) {
    Round& round = rounds_[r];
    round.sent = true;
    // With 0 keys, every hash key travels as an argument, and the script reads it from ARGV.
    redis::Argv argv{"EVAL", kWriteScript, "0"};
    argv.reserve(3 + (round.end - round.first) * kScriptArgumentsPerWrite);
    for (std::size_t w = round.first; w < round.end; ++w) {
        const StoreWrite& write = *writes_[w];
        if (write.path.empty()) {
            // A message of its own fills the hash key and the 11 values with empty strings; the
            // empty key makes the script skip the HSET and only publish.
            argv.insert(argv.end(), kScriptArgumentsPerWrite - 2, std::string_view());
        } else {
            argv.push_back(texts_->keys[texts_->of[w]]);
            texts_->hashes[texts_->of[w]].AppendValues(argv, write.value, write.value.bytes);
        }
        if (write.announcement) {
            argv.insert(argv.end(), {write.announcement->channel, write.announcement->bytes});
        } else {
            // An empty channel makes the script publish nothing for this write.
            argv.insert(argv.end(), {"", ""});
        }
    }
    // Script calls are pipelined without waiting; scriptsDue_ holds back plain rounds and redos
    // until all of them are answered.
    ++scriptsDue_;
    Push(std::move(argv), Expected{Expected::Kind::Script, round.first, r});
}

void RedisStore::WriteBatch::EmitPlain(std::size_t r) {
    Round& round = rounds_[r];
    // A redone script round is plain from now on, and storesDue restarts because every store is
    // pushed again.
    round.scripted = false;
    round.sent = true;
    round.storesDue = 0;
    for (std::size_t w = round.first; w < round.end; ++w) {
        const StoreWrite& write = *writes_[w];
        if (write.path.empty()) continue;
        // A script round sent again after a later round was stored (the
        // store began to run scripts between the two calls): a point the
        // later round stored keeps its newer value.
        const auto stored = storedIn_.find(write.path);
        if (stored != storedIn_.end() && stored->second > r) {
            results_[w] = WriteResult{Outcome::Superseded, std::string()};
            continue;
        }
        Push(texts_->hashes[texts_->of[w]].Hset(texts_->keys[texts_->of[w]], write.value, write.value.bytes),
             Expected{Expected::Kind::Store, w, r});
        ++round.storesDue;
    }
    // With stores pending, storing_ stops Emit until they are answered, and Answer then queues the
    // messages. With none, the messages go at once and the round is marked answered.
    if (round.storesDue > 0) {
        storing_ = r;
    } else {
        EmitMessages(r);
        RoundAnswered(r);
    }
}

// A round's messages of their own come after its values' announcements.
void RedisStore::WriteBatch::EmitMessages(std::size_t r) {
    const Round& round = rounds_[r];
    for (std::size_t w = round.first; w < round.end; ++w) {
        const StoreWrite& write = *writes_[w];
        // A message without an announcement sends nothing and keeps its default result.
        if (write.path.empty() && write.announcement) {
            Push({"PUBLISH", write.announcement->channel, write.announcement->bytes},
                 Expected{Expected::Kind::Announce, w, r});
        }
    }
}

// Pairs the reply with the oldest expected command and records the write's result. For a plain
// store, the announcement is queued only after the value was stored, so a refused value is never
// announced. A reply arriving when nothing is expected is dropped.
void RedisStore::WriteBatch::Answer(const redis::Reply& reply) {
    if (expected_.empty()) return;
    const Expected e = expected_.front();
    expected_.pop_front();
    Round& round = rounds_[e.round];
    --round.due;
    const bool error = reply.isError();
    switch (e.kind) {
        case Expected::Kind::Store: {
            const StoreWrite& write = *writes_[e.write];
            if (error) {
                results_[e.write] = WriteResult{Outcome::Refused, reply.str()};
            } else {
                results_[e.write] = WriteResult{};
                NoteStored(write.path, e.round);
                if (write.announcement) {
                    Push({"PUBLISH", write.announcement->channel, write.announcement->bytes},
                         Expected{Expected::Kind::Announce, e.write, e.round});
                }
            }
            // The round's last store releases storing_ only after its messages are queued, so the
            // stores of the next plain round follow them.
            if (--round.storesDue == 0) {
                EmitMessages(e.round);
                storing_.reset();
            }
            break;
        }
        case Expected::Kind::Announce:
            // A value whose announcement fails is still stored, hence AnnouncementRefused; a
            // message of its own has nothing else, so it is Refused.
            if (error) {
                results_[e.write] = WriteResult{
                    writes_[e.write]->path.empty() ? Outcome::Refused : Outcome::AnnouncementRefused, reply.str()};
            }
            break;
        case Expected::Kind::Script: {
            --scriptsDue_;
            const std::size_t count = round.end - round.first;
            // The script answers with exactly one entry per write of the round; anything else
            // counts as the script not having run.
            if (error || !reply.isArray() || reply.size() != count) {
                // The store did not run the script (a user without the
                // right to run scripts, a server without them): the round
                // goes again by plain commands, and so does the rest.
                if (!scriptRefused_) {
                    // Only the first refusal is kept, with its round, so that RoundAnswered can
                    // later tell whether plain commands were refused the same way.
                    scriptRefused_ = error ? reply.str() : std::string("the script gave no result");
                    judged_ = e.round;
                }
                // Once one script is refused, no new round uses a script; calls already sent still
                // get their answers and may be redone as well.
                scriptedRound_ = 0;
                round.sent = false;
                redo_.push_back(e.round);
                break;
            }
            ++scriptsRun_;
            for (std::size_t k = 0; k < count; ++k) {
                // The entries follow the script: an error table means the value was refused, an
                // integer means done, and any other entry is the publish error text, meaning the
                // value was stored but its announcement refused.
                const redisReply* r = reply.element(k);
                if (redis::Reply::isError(r)) {
                    results_[round.first + k] = WriteResult{Outcome::Refused, redis::Reply::str(r)};
                } else if (!redis::Reply::isInteger(r)) {
                    results_[round.first + k] = WriteResult{Outcome::AnnouncementRefused, redis::Reply::str(r)};
                } else {
                    results_[round.first + k] = WriteResult{};
                }
                // An announcement refusal still means the value was stored, so that point counts
                // for Superseded too.
                if (!redis::Reply::isError(r)) NoteStored(writes_[round.first + k]->path, e.round);
            }
            break;
        }
    }
    // A round is answered once every reply is in and it is not the plain round still awaiting
    // stores; a round queued for redo is skipped here while sent is false.
    if (round.sent && round.due == 0 && round.storesDue == 0 && !(storing_ && *storing_ == e.round)) {
        RoundAnswered(e.round);
    }
    // Each reply may free a round to send, so Emit runs after every answer.
    Emit();
}

// Keeps, for each path, the latest round that stored it. Example: rounds 0 and 1 both hold A,
// round 0's script is refused and round 1's runs; redoing round 0 then finds A stored in round 1
// and marks it Superseded.
void RedisStore::WriteBatch::NoteStored(std::string_view path, std::size_t r) {
    if (path.empty()) return;
    auto& latest = storedIn_[path];
    latest = std::max(latest, r);
}

void RedisStore::WriteBatch::RoundAnswered(std::size_t r) {
    Round& round = rounds_[r];
    if (round.answered) return;
    round.answered = true;
    if (judged_ && *judged_ == r && scriptRefused_) {
        // Refused alike by plain commands (a read-only replica, say): the
        // writes were refused, not the script.
        bool alike = round.values > 0;
        for (std::size_t w = round.first; w < round.end && alike; ++w) {
            if (writes_[w]->path.empty()) continue;
            alike = results_[w].outcome == Outcome::Refused && results_[w].text == *scriptRefused_;
        }
        if (alike) scriptRefused_.reset();
    }
    // completed_ advances only over a prefix of answered rounds, so it counts the writes finished
    // in order; a round answered early waits for the ones before it.
    while (completedRounds_ < rounds_.size() && rounds_[completedRounds_].answered) {
        completed_ = rounds_[completedRounds_++].end;
    }
}

RedisStore::RedisStore(std::shared_ptr<redis::RedisClient> client) : client_(std::move(client)) {}

RedisStore::~RedisStore() = default;

std::vector<WriteResult> RedisStore::Write(const std::vector<StoreWrite>& writes) {
    if (writes.empty()) return {};
    std::vector<const StoreWrite*> pointers;
    pointers.reserve(writes.size());
    for (const auto& w : writes) pointers.push_back(&w);
    // Every round one script call: a plain client writes a value at a time.
    WriteBatch batch(std::move(pointers), SIZE_MAX);
    // Errors of the whole batch are reported with no path.
    return guarded("write", "", [&] {
        while (!batch.Done()) {
            const auto commands = batch.TakeCommands();
            // Not done while having nothing to send would loop forever, so it is reported as a
            // protocol error.
            if (commands.empty()) throw redis::RedisError(redis::ErrorKind::Protocol, "a write with nothing to send");
            // Replies are fed back in command order, which Answer relies on.
            for (const auto& reply : client_->Pipeline(commands)) batch.Answer(reply);
        }
        return batch.Results();
    });
}

std::size_t RedisStore::CountPresent(const std::vector<std::string>& paths) {
    if (paths.empty()) return 0;
    return guarded("check", "", [&] {
        std::vector<std::string> keys;
        keys.reserve(paths.size());
        for (const auto& p : paths) keys.push_back(ValueKey(p));
        redis::Argv exists{"EXISTS"};
        for (const auto& k : keys) exists.push_back(k);
        // EXISTS with several keys counts each key that exists, and a repeated existing path as
        // often as it appears.
        return static_cast<std::size_t>(client_->Checked(exists).integer());
    });
}

std::string RedisStore::Describe() const { return "redis " + client_->endpoint(); }

bool RedisStore::PointExists(const std::string& path) {
    return guarded("check", path, [&] { return client_->Checked({"EXISTS", ValueKey(path)}).integer() == 1; });
}

bool RedisStore::CreatePoint(const std::string& path, std::int32_t dataType) {
    return guarded("create", path, [&] {
        auto t = std::to_string(dataType);
        // HSETNX sets the type only when the field is absent, so only the call that created it
        // returns true, and an existing type is left alone.
        return client_->Checked({"HSETNX", ValueKey(path), kTypeField, t}).integer() == 1;
    });
}

std::optional<std::int32_t> RedisStore::PointType(const std::string& path) {
    return guarded("read the type of", path, [&]() -> std::optional<std::int32_t> {
        auto r = client_->Checked({"HGET", ValueKey(path), kTypeField});
        // A missing point or field gives nullopt; a non-numeric type reads as 0.
        if (r.isNil()) return std::nullopt;
        return static_cast<std::int32_t>(toLL(r.str()));
    });
}

void RedisStore::RemovePoint(const std::string& path) {
    guarded("remove", path, [&] { client_->Checked({"DEL", ValueKey(path)}); });
}

// The expiry is not used here. The single write goes through Write, so it takes the same script or
// plain path. Its refusals become thrown errors: a refused value as write, and a refused
// announcement as announce, in which case the value is already stored.
void RedisStore::WriteValue(const std::string& path, StoredValue value, const StoreExpiry&,
                            std::optional<Announcement> announcement) {
    StoreWrite write{path, std::move(value), std::move(announcement)};
    const WriteResult result = Write({write}).front();
    if (result.outcome == WriteResult::Outcome::Refused) {
        ThrowStoreError(redis::RedisError(redis::ErrorKind::Server, "Redis refused it: " + result.text), "write", path);
    }
    if (result.outcome == WriteResult::Outcome::AnnouncementRefused) {
        ThrowStoreError(redis::RedisError(redis::ErrorKind::Server, "Redis refused its announcement: " + result.text),
                        "announce", path);
    }
}

void RedisStore::WriteDataLocation(const std::string& path, const StoredValue& v) {
    guarded("write the data location of", path, [&] {
        const ValueHash hash(v);
        // Rewrites every field of the record from v with an empty bin, so any bytes stored before
        // are cleared.
        client_->Checked(hash.Hset(ValueKey(path), v, ""));
    });
}

std::optional<StoredValue> RedisStore::ReadValue(const std::string& path) {
    return guarded("read", path, [&]() -> std::optional<StoredValue> {
        auto r = client_->Checked({"HGETALL", ValueKey(path)});
        // Redis answers HGETALL of a missing key with an empty array, which is read here as no
        // point.
        if (!r.isArray() || r.size() == 0) return std::nullopt;
        StoredValue v;
        // Fields come as name and value pairs; unknown names are skipped, and absent ones keep
        // StoredValue's defaults.
        for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
            const auto k = redis::Reply::str(r.element(i));
            const auto val = redis::Reply::str(r.element(i + 1));
            if (k == "type") v.dataType = static_cast<std::int32_t>(toLL(val));
            else if (k == "ts") v.timestamp = toLL(val);
            else if (k == "quality") v.quality = static_cast<std::uint8_t>(toLL(val));
            else if (k == "loc") v.dataLocation = static_cast<std::uint8_t>(toLL(val));
            else if (k == "trace") v.tracingContext = val;
            else if (k == "slices") v.numOfSlices = toLL(val);
            else if (k == "esize") v.elementSize = static_cast<std::uint64_t>(toLL(val));
            else if (k == "ecount") v.elementCount = static_cast<std::uint64_t>(toLL(val));
            else if (k == "bin") v.bytes = val;
            else if (k == "text") v.text = val;
            else if (k == "key") v.dataLocationKey = val;
        }
        return v;
    });
}

std::int32_t RedisStore::WriteRaw(const std::string& alias, const std::string& path, const std::string& key,
                                  std::string_view bytes, std::int64_t sliceSetting, const StoreExpiry&) {
    return guarded("write the raw value of", path, [&] {
        const std::vector<std::string> parts = SliceRawValue(bytes, sliceSetting);
        if (parts.size() > 100000) throw redis::RedisError(redis::ErrorKind::Protocol, "too many slices");
        // The slice indices are kept in idx so the texts pushed into the command stay valid until
        // it is sent.
        std::vector<std::string> idx(parts.size());
        redis::Argv hset{"HSET"};
        const std::string rk = rawKey(alias, path, key);
        hset.push_back(rk);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            idx[i] = std::to_string(i);
            hset.push_back(idx[i]);
            hset.push_back(parts[i]);
        }
        // The index scores each key by wall-clock microseconds, so ZRANGE lists raw keys oldest
        // first; writing the same key again moves it to the newest.
        const auto score = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
        // Both commands go in one pipeline; an error in either reply throws, but a hash that was
        // already stored is not undone.
        auto replies = client_->Pipeline({hset, {"ZADD", rawIndex(alias, path), score, key}});
        for (auto& r : replies)
            if (r.isError()) throw redis::RedisError(redis::ErrorKind::Server, r.str());
        // Returns the number of slices written.
        return static_cast<std::int32_t>(parts.size());
    });
}

void RedisStore::ExpireOldRaw(const std::string& alias, const std::string& path, const StoreExpiry& policy) {
    if (!policy.enabled) return;
    guarded("expire the raw values of", path, [&] {
        const std::string index = rawIndex(alias, path);
        // The range 0 to -2 leaves out the highest score, so every key but the newest expires.
        // Example: with k1, k2, k3 in score order, k1 and k2 get the TTL and leave the index, and
        // k3 stays.
        auto old = client_->Checked({"ZRANGE", index, "0", "-2"});
        if (old.size() == 0) return;
        // A setting of 0 or less falls back to kDefaultRawTtlSeconds.
        const auto ttl = std::to_string(policy.setting > 0 ? policy.setting : kDefaultRawTtlSeconds);
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < old.size(); ++i) keys.push_back(redis::Reply::str(old.element(i)));
        // rawKeys holds the key texts so the EXPIRE commands can point into them until the
        // pipeline runs.
        std::vector<std::string> rawKeys;
        rawKeys.reserve(keys.size());
        std::vector<redis::Argv> cmds;
        for (const auto& k : keys) rawKeys.push_back(rawKey(alias, path, k));
        for (const auto& rk : rawKeys) cmds.push_back({"EXPIRE", rk, ttl});
        redis::Argv zrem{"ZREM", index};
        for (const auto& k : keys) zrem.push_back(k);
        cmds.push_back(zrem);
        // The expiries and the removal from the index go in one pipeline; an error reply throws
        // only after the other commands have run.
        for (auto& r : client_->Pipeline(cmds))
            if (r.isError()) throw redis::RedisError(redis::ErrorKind::Server, r.str());
    });
}

std::optional<std::string> RedisStore::ReadRaw(const std::string& alias, const std::string& path,
                                               const std::string& key) {
    return guarded("read the raw value of", path, [&]() -> std::optional<std::string> {
        auto r = client_->Checked({"HGETALL", rawKey(alias, path, key)});
        // A missing key gives an empty array, and so no value.
        if (r.size() == 0) return std::nullopt;
        std::vector<std::pair<long long, std::string>> parts;
        for (std::size_t i = 0; i + 1 < r.size(); i += 2)
            parts.emplace_back(toLL(redis::Reply::str(r.element(i))), redis::Reply::str(r.element(i + 1)));
        // Sorting by the numeric index puts 10 after 9, where text order would put it after 1; a
        // non-numeric field sorts as 0.
        std::sort(parts.begin(), parts.end());
        std::string out;
        for (auto& p : parts) out += p.second;
        return out;
    });
}

std::string RedisStore::Lock(const std::string& path, std::chrono::milliseconds acquireTimeout,
                             std::chrono::milliseconds lease) {
    return guarded("lock", path, [&] {
        const std::string id = randomId();
        const std::string k = lockKey(path);
        // PX takes whole milliseconds above zero, so a lease under 1 ms becomes 1 ms.
        const auto px = std::to_string(std::max<long long>(1, lease.count()));
        const auto deadline = std::chrono::steady_clock::now() + acquireTimeout;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            // SET NX PX sets the key only when no one holds it, with the lease as its expiry; a
            // nil reply means the lock is held.
            auto r = client_->Checked({"SET", k, id, "NX", "PX", px});
            if (!r.isNil()) return id;
            // Gives up rather than sleep past the deadline; with a zero timeout it fails after a
            // single attempt.
            if (std::chrono::steady_clock::now() + pause > deadline)
                throw kor::vux::TimeoutException("Timeout while waiting for the lock of data point " + path);
            std::this_thread::sleep_for(pause);
            // The pause doubles up to 50 ms: 1, 2, 4, 8, 16, 32, then 50 ms each time.
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    });
}

bool RedisStore::Unlock(const std::string& path, const std::string& id) {
    return guarded("unlock", path, [&] {
        const std::string key = lockKey(path);
        // Command is used, not Checked, so an error reply is read as scripts being unavailable
        // instead of being thrown.
        auto scripted = client_->Command({"EVAL", kUnlockScript, "1", key, id});
        if (!scripted.isError()) return scripted.integer() == 1;
        // A store that runs no scripts: the same check and delete, as a
        // transaction that fails when the lock changed hands meanwhile.
        client_->Checked({"WATCH", key});
        auto holder = client_->Command({"GET", key});
        // A lock that expired or is held under another id is not released.
        if (!holder.isString() || holder.str() != id) {
            client_->Checked({"UNWATCH"});
            return false;
        }
        // EXEC returns nil when the watched key changed after WATCH, and then nothing is deleted.
        const auto replies = client_->Pipeline({{"MULTI"}, {"DEL", key}, {"EXEC"}});
        for (const auto& r : replies) {
            if (r.isError()) throw redis::RedisError(redis::ErrorKind::Server, r.str());
        }
        const auto& exec = replies.back();
        // True only when the transaction ran and its DEL reports one key deleted.
        return exec.isArray() && exec.size() == 1 && redis::Reply::str(exec.element(0)) == "1";
    });
}

void RedisStore::Publish(const std::string& channel, std::string_view bytes) {
    guarded("announce", channel, [&] { client_->Checked({"PUBLISH", channel, bytes}); });
}

void RedisStore::Ping() {
    guarded("reach", "", [&] { client_->Checked({"PING"}); });
}

}  // namespace kor::rimo
