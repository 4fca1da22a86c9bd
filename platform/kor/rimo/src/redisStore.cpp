#include "kor/rimo/redisStore.hpp"

#include <kor/vux/VuxException.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kor/rimo/storeWork.hpp"
#include "storeErrors.hpp"

namespace kor::rimo {

namespace {

std::string valKey(const std::string& path) { return "rimo:val:" + path; }
std::string lockKey(const std::string& path) { return "rimo:lock:" + path; }
std::string rawKey(const std::string& alias, const std::string& path, const std::string& key) {
    return "rimo:ext:" + alias + ":" + path + ":" + key;
}
std::string rawIndex(const std::string& alias, const std::string& path) {
    return "rimo:extidx:" + alias + ":" + path;
}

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

long long toLL(const std::string& s) {
    try {
        return std::stoll(s);
    } catch (...) {
        return 0;
    }
}

// The HSET of a point's value record. The numbers are held here as text, so
// the command's views stay valid while it is sent.
struct ValueHash {
    explicit ValueHash(const StoredValue& v)
        : type(std::to_string(v.dataType)), ts(std::to_string(v.timestamp)), quality(std::to_string(v.quality)),
          loc(std::to_string(v.dataLocation)), slices(std::to_string(v.numOfSlices)),
          esize(std::to_string(v.elementSize)), ecount(std::to_string(v.elementCount)) {}

    redis::Argv Hset(const std::string& key, const StoredValue& v, std::string_view bin) const {
        return {"HSET", key, "type", type, "ts", ts, "quality", quality, "loc", loc, "trace", v.tracingContext,
                "slices", slices, "esize", esize, "ecount", ecount, "bin", bin, "text", v.text,
                "key", v.dataLocationKey};
    }

    std::string type, ts, quality, loc, slices, esize, ecount;
};

const char* kUnlockScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

}  // namespace

template <class F>
auto RedisStore::guarded(const char* what, const std::string& path, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const redis::RedisError& e) {
        ThrowStoreError(e, what, path);
    }
}

// ---------------------------------------------------------------- write-behind

struct RedisStore::Behind {
    using Clock = std::chrono::steady_clock;

    // One thing to send: a point's latest value and announcement, or a
    // message on another channel.
    struct Op {
        std::string path;                  // empty: a message
        std::optional<StoredValue> value;
        std::optional<std::pair<std::string, std::string>> message;   // channel, bytes
    };

    explicit Behind(std::shared_ptr<redis::RedisClient> c) : client(std::move(c)), link(client) {
        thread = std::thread([this] { Run(); });
    }
    ~Behind() { Stop(Clock::now()); }

    void Stop(Clock::time_point deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!stopping.load(std::memory_order_relaxed)) stopAt.store(deadline.time_since_epoch().count());
            stopping.store(true, std::memory_order_release);
        }
        wake.notify_all();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    bool StopDue() const {
        return stopping.load(std::memory_order_acquire) && Clock::now().time_since_epoch().count() >= stopAt.load();
    }

    // Caller holds mutex.
    Op& OpFor(const std::string& path) {
        auto found = byPath.find(path);
        if (found != byPath.end()) return *found->second;
        ops.push_back(Op{path, std::nullopt, std::nullopt});
        auto it = std::prev(ops.end());
        byPath[path] = it;
        return *it;
    }

    void Notify() {
        if (!WriteBatch::Open()) wake.notify_one();
    }

    bool Answering() const { return !down.load(std::memory_order_acquire) && client->answering(); }

    void Run();
    void Exchange(std::list<Op>& batch, bool ping);
    void PutBack(std::list<Op>& batch);

    std::shared_ptr<redis::RedisClient> client;
    redis::PatientLink link;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::list<Op> ops;
    std::unordered_map<std::string, std::list<Op>::iterator> byPath;
    std::size_t messages = 0;                         // message ops in `ops`
    std::map<std::string, StoredValue> latest;        // every point written
    std::map<std::string, std::string> refused;       // by path, for the next writer
    std::uint64_t written = 0;                        // writes taken so far
    std::uint64_t sent = 0;                           // writes that reached the store
    std::uint64_t begun = 0;                          // exchanges begun
    std::uint64_t lastOk = 0;                         // the last exchange that reached the store
    std::uint64_t lastFailed = 0;                     // the last exchange that failed
    bool pingWanted = false;
    Clock::time_point lastAnswer{};
    Clock::time_point nextAttempt{};
    std::chrono::milliseconds backoff{0};
    std::atomic<bool> down{false};
    std::atomic<bool> stopping{false};
    std::atomic<Clock::rep> stopAt{0};
    std::thread thread;
};

void RedisStore::Behind::Run() {
    pthread_setname_np(pthread_self(), "RimoWriteBehind");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        const auto now = Clock::now();
        const bool work = !ops.empty() || pingWanted;
        if (stopping.load() && (!work || StopDue())) break;
        if (!work || now < nextAttempt) {
            auto until = Clock::time_point::max();
            if (work) until = nextAttempt;
            if (stopping.load()) until = std::min(until, Clock::time_point(Clock::duration(stopAt.load())));
            if (until == Clock::time_point::max()) {
                wake.wait(lock);
            } else {
                wake.wait_until(lock, until);
            }
            continue;
        }
        std::list<Op> batch;
        batch.swap(ops);
        byPath.clear();
        messages = 0;
        const bool ping = pingWanted;
        pingWanted = false;
        const std::uint64_t upTo = written;
        const std::uint64_t id = ++begun;
        lock.unlock();
        bool ok = true;
        try {
            Exchange(batch, ping);
        } catch (const redis::RedisError&) {
            ok = false;
        }
        lock.lock();
        if (ok) {
            sent = std::max(sent, upTo);
            lastOk = id;
            lastAnswer = Clock::now();
            backoff = std::chrono::milliseconds(0);
            nextAttempt = Clock::time_point{};
            down.store(false, std::memory_order_release);
        } else {
            lastFailed = id;
            PutBack(batch);
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(50)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            nextAttempt = Clock::now() + backoff;
            if (!stopping.load()) down.store(true, std::memory_order_release);
        }
        done.notify_all();
    }
    done.notify_all();
}

// Sends one batch as one pipeline. Error replies are kept for the next
// writer of the point; a failed exchange throws.
void RedisStore::Behind::Exchange(std::list<Op>& batch, bool ping) {
    std::vector<ValueHash> hashes;
    hashes.reserve(batch.size());
    std::vector<std::string> keys;
    keys.reserve(batch.size());
    std::vector<redis::Argv> commands;
    std::vector<const Op*> owner;   // the op of each command
    for (const Op& op : batch) {
        if (op.value) {
            hashes.emplace_back(*op.value);
            keys.push_back(valKey(op.path));
            commands.push_back(hashes.back().Hset(keys.back(), *op.value, op.value->bytes));
            owner.push_back(&op);
        }
        if (op.message) {
            commands.push_back({"PUBLISH", op.message->first, op.message->second});
            owner.push_back(&op);
        }
    }
    if (ping || commands.empty()) {
        commands.push_back({"PING"});
        owner.push_back(nullptr);
    }
    auto replies = link.Exchange(commands, [this] { return StopDue(); });
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < replies.size() && i < owner.size(); ++i) {
        if (!replies[i].isError() || owner[i] == nullptr) continue;
        if (!owner[i]->path.empty()) {
            refused[owner[i]->path] = replies[i].str();
        } else {
            LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("kor.rimo"),
                            "Redis refused an announcement: " << replies[i].str());
        }
    }
}

// A batch that did not reach the store goes back in front of what came
// since; a value of a point that was written again meanwhile is dropped
// (the newer one goes), and so is its announcement.
void RedisStore::Behind::PutBack(std::list<Op>& batch) {
    std::list<Op> keep;
    std::size_t keptMessages = 0;
    for (Op& op : batch) {
        if (!op.path.empty()) {
            auto found = byPath.find(op.path);
            if (found != byPath.end()) {
                if (!found->second->value) found->second->value = std::move(op.value);
                continue;
            }
        } else if (messages + keptMessages >= MAX_PENDING_MESSAGES) {
            continue;
        } else {
            ++keptMessages;
        }
        keep.push_back(std::move(op));
    }
    ops.splice(ops.begin(), keep);
    messages += keptMessages;
    byPath.clear();
    for (auto it = ops.begin(); it != ops.end(); ++it) {
        if (!it->path.empty()) byPath[it->path] = it;
    }
}

RedisStore::RedisStore(std::shared_ptr<redis::RedisClient> client, bool writeBehind) : client_(std::move(client)) {
    if (writeBehind) behind_ = std::make_unique<Behind>(client_);
}

RedisStore::~RedisStore() = default;

bool RedisStore::Answering() const { return behind_ ? behind_->Answering() : client_->answering(); }

bool RedisStore::Slow() const { return client_->slow(); }

std::chrono::milliseconds RedisStore::Timeout() const { return client_->address().timeout; }

std::uint64_t RedisStore::exchanges() const {
    if (!behind_) return 0;
    std::lock_guard<std::mutex> lock(behind_->mutex);
    return behind_->lastOk;
}

std::size_t RedisStore::CountPresent(const std::vector<std::string>& paths) {
    if (paths.empty()) return 0;
    return guarded("check", "", [&] {
        std::vector<std::string> keys;
        keys.reserve(paths.size());
        for (const auto& p : paths) keys.push_back(valKey(p));
        redis::Argv exists{"EXISTS"};
        for (const auto& k : keys) exists.push_back(k);
        return static_cast<std::size_t>(client_->Checked(exists).integer());
    });
}

void RedisStore::WriteBackValues() {
    if (!behind_) return;
    {
        std::lock_guard<std::mutex> lock(behind_->mutex);
        for (const auto& [path, value] : behind_->latest) {
            Behind::Op& op = behind_->OpFor(path);
            if (!op.value) op.value = value;
        }
        ++behind_->written;
    }
    behind_->wake.notify_one();
}

bool RedisStore::Flush(std::chrono::steady_clock::time_point deadline) {
    if (!behind_) return true;
    std::unique_lock<std::mutex> lock(behind_->mutex);
    const std::uint64_t target = behind_->written;
    behind_->wake.notify_one();
    return behind_->done.wait_until(lock, deadline, [&] { return behind_->sent >= target; });
}

void RedisStore::Kick() {
    if (behind_) behind_->wake.notify_one();
}

void RedisStore::Shutdown(std::chrono::steady_clock::time_point deadline) {
    if (behind_) behind_->Stop(deadline);
}

std::string RedisStore::Describe() const { return "redis " + client_->endpoint(); }

bool RedisStore::PointExists(const std::string& path) {
    return guarded("check", path, [&] { return client_->Checked({"EXISTS", valKey(path)}).integer() == 1; });
}

bool RedisStore::CreatePoint(const std::string& path, std::int32_t dataType) {
    return guarded("create", path, [&] {
        auto t = std::to_string(dataType);
        return client_->Checked({"HSETNX", valKey(path), "type", t}).integer() == 1;
    });
}

std::optional<std::int32_t> RedisStore::PointType(const std::string& path) {
    return guarded("read the type of", path, [&]() -> std::optional<std::int32_t> {
        auto r = client_->Checked({"HGET", valKey(path), "type"});
        if (r.isNil()) return std::nullopt;
        return static_cast<std::int32_t>(toLL(r.str()));
    });
}

void RedisStore::RemovePoint(const std::string& path) {
    if (behind_) {
        std::lock_guard<std::mutex> lock(behind_->mutex);
        auto found = behind_->byPath.find(path);
        if (found != behind_->byPath.end()) {
            behind_->ops.erase(found->second);
            behind_->byPath.erase(found);
        }
        behind_->latest.erase(path);
        behind_->refused.erase(path);
    }
    guarded("remove", path, [&] { client_->Checked({"DEL", valKey(path)}); });
}

void RedisStore::WriteValue(const std::string& path, const StoredValue& v, const StoreExpiry&) {
    if (behind_ && !behind_->stopping.load()) {
        std::string refusedText;
        {
            std::lock_guard<std::mutex> lock(behind_->mutex);
            behind_->OpFor(path).value = v;
            behind_->latest[path] = v;
            ++behind_->written;
            auto found = behind_->refused.find(path);
            if (found != behind_->refused.end()) {
                refusedText = std::move(found->second);
                behind_->refused.erase(found);
            }
        }
        behind_->Notify();
        guarded("write", path, [&] {
            if (!refusedText.empty()) {
                throw redis::RedisError(redis::ErrorKind::Server, "Redis refused the last write: " + refusedText);
            }
            if (!behind_->Answering()) {
                throw redis::RedisError(redis::ErrorKind::Connection,
                                        "Redis at " + client_->endpoint() +
                                            " does not answer now; the latest value is written when it does");
            }
        });
        return;
    }
    guarded("write", path, [&] {
        const ValueHash hash(v);
        // The reply is read with the next command of this thread (normally the
        // announcement), so store and announcement share one round trip.
        client_->Send(hash.Hset(valKey(path), v, v.bytes));
    });
}

void RedisStore::WriteDataLocation(const std::string& path, const StoredValue& v) {
    if (behind_) {
        // Written now: a value of the point still waiting would come after it.
        std::lock_guard<std::mutex> lock(behind_->mutex);
        auto found = behind_->byPath.find(path);
        if (found != behind_->byPath.end()) found->second->value.reset();
        behind_->latest[path] = v;
    }
    guarded("write the data location of", path, [&] {
        const ValueHash hash(v);
        client_->Checked(hash.Hset(valKey(path), v, ""));
    });
}

std::optional<StoredValue> RedisStore::ReadValue(const std::string& path) {
    if (behind_) {
        // A value not sent yet is the point's value for this process.
        std::lock_guard<std::mutex> lock(behind_->mutex);
        auto found = behind_->byPath.find(path);
        if (found != behind_->byPath.end() && found->second->value) return found->second->value;
    }
    return guarded("read", path, [&]() -> std::optional<StoredValue> {
        auto r = client_->Checked({"HGETALL", valKey(path)});
        if (!r.isArray() || r.size() == 0) return std::nullopt;
        StoredValue v;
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
        std::vector<std::string> idx(parts.size());
        redis::Argv hset{"HSET"};
        const std::string rk = rawKey(alias, path, key);
        hset.push_back(rk);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            idx[i] = std::to_string(i);
            hset.push_back(idx[i]);
            hset.push_back(parts[i]);
        }
        const auto score = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
        auto replies = client_->Pipeline({hset, {"ZADD", rawIndex(alias, path), score, key}});
        for (auto& r : replies)
            if (r.isError()) throw redis::RedisError(redis::ErrorKind::Server, r.str());
        return static_cast<std::int32_t>(parts.size());
    });
}

void RedisStore::ExpireOldRaw(const std::string& alias, const std::string& path, const StoreExpiry& policy) {
    if (!policy.enabled) return;
    guarded("expire the raw values of", path, [&] {
        const std::string index = rawIndex(alias, path);
        auto old = client_->Checked({"ZRANGE", index, "0", "-2"});
        if (old.size() == 0) return;
        const auto ttl = std::to_string(policy.setting > 0 ? policy.setting : kDefaultRawTtlSeconds);
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < old.size(); ++i) keys.push_back(redis::Reply::str(old.element(i)));
        std::vector<std::string> rawKeys;
        rawKeys.reserve(keys.size());
        std::vector<redis::Argv> cmds;
        for (const auto& k : keys) rawKeys.push_back(rawKey(alias, path, k));
        for (const auto& rk : rawKeys) cmds.push_back({"EXPIRE", rk, ttl});
        redis::Argv zrem{"ZREM", index};
        for (const auto& k : keys) zrem.push_back(k);
        cmds.push_back(zrem);
        for (auto& r : client_->Pipeline(cmds))
            if (r.isError()) throw redis::RedisError(redis::ErrorKind::Server, r.str());
    });
}

std::optional<std::string> RedisStore::ReadRaw(const std::string& alias, const std::string& path,
                                               const std::string& key) {
    return guarded("read the raw value of", path, [&]() -> std::optional<std::string> {
        auto r = client_->Checked({"HGETALL", rawKey(alias, path, key)});
        if (r.size() == 0) return std::nullopt;
        std::vector<std::pair<long long, std::string>> parts;
        for (std::size_t i = 0; i + 1 < r.size(); i += 2)
            parts.emplace_back(toLL(redis::Reply::str(r.element(i))), redis::Reply::str(r.element(i + 1)));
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
        const auto px = std::to_string(std::max<long long>(1, lease.count()));
        const auto deadline = std::chrono::steady_clock::now() + acquireTimeout;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            auto r = client_->Checked({"SET", k, id, "NX", "PX", px});
            if (!r.isNil()) return id;
            if (std::chrono::steady_clock::now() + pause > deadline)
                throw kor::vux::TimeoutException("Timeout while waiting for the lock of data point " + path);
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    });
}

bool RedisStore::Unlock(const std::string& path, const std::string& id) {
    return guarded("unlock", path,
                   [&] { return client_->Checked({"EVAL", kUnlockScript, "1", lockKey(path), id}).integer() == 1; });
}

void RedisStore::Publish(const std::string& channel, std::string_view bytes) {
    if (behind_ && !behind_->stopping.load()) {
        static const std::string annPrefix = AnnouncementChannelForPath("");
        {
            std::lock_guard<std::mutex> lock(behind_->mutex);
            if (channel.compare(0, annPrefix.size(), annPrefix) == 0 && channel.size() > annPrefix.size()) {
                behind_->OpFor(channel.substr(annPrefix.size())).message.emplace(channel, std::string(bytes));
            } else {
                if (behind_->messages >= MAX_PENDING_MESSAGES) {
                    for (auto it = behind_->ops.begin(); it != behind_->ops.end(); ++it) {
                        if (it->path.empty()) {
                            behind_->ops.erase(it);
                            --behind_->messages;
                            break;
                        }
                    }
                }
                behind_->ops.push_back(Behind::Op{std::string(), std::nullopt,
                                                  std::make_pair(channel, std::string(bytes))});
                ++behind_->messages;
            }
            ++behind_->written;
        }
        behind_->Notify();
        return;
    }
    guarded("announce", channel, [&] { client_->Checked({"PUBLISH", channel, bytes}); });
}

void RedisStore::Ping() {
    if (!behind_ || behind_->stopping.load()) {
        guarded("reach", "", [&] { client_->Checked({"PING"}); });
        return;
    }
    // A store whose write-behind reached it and has not failed since
    // answers (slowly, maybe: an exchange under way that has not timed out
    // yet shows a live connection); else the next exchange carries a PING,
    // waited for within the caller's budget (one time-out without one).
    std::unique_lock<std::mutex> lock(behind_->mutex);
    if (behind_->Answering() && behind_->lastOk > 0 && behind_->lastFailed < behind_->lastOk) return;
    behind_->pingWanted = true;
    // The exchange that begins next carries the PING.
    const std::uint64_t carrier = behind_->begun + 1;
    behind_->wake.notify_one();
    std::optional<WaitBudget> fallback;
    if (!WaitBudget::Active()) fallback.emplace(Timeout());
    const bool finished = WaitWithinBudget(
        lock, behind_->done, [&] { return behind_->lastOk >= carrier || behind_->lastFailed >= carrier; });
    const bool ok = finished && behind_->lastOk >= carrier;
    lock.unlock();
    guarded("reach", "", [&] {
        if (!ok) {
            throw redis::RedisError(finished ? redis::ErrorKind::Connection : redis::ErrorKind::Timeout,
                                    "Redis at " + client_->endpoint() +
                                        (finished ? " cannot be reached" : " did not answer in time"));
        }
    });
}

}  // namespace kor::rimo
