#include "kor/rimo/redisClient.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kor::rimo::redis {

namespace {

std::atomic<std::uint64_t> nextClientId{1};

int parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) throw std::invalid_argument("invalid Redis port: '" + text + "'");
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("invalid Redis port: '" + text + "'");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) throw std::invalid_argument("invalid Redis port: '" + text + "'");
  return port;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

bool isTimeoutText(const char* errstr) {
  return std::strcmp(errstr, std::strerror(EAGAIN)) == 0 || std::strcmp(errstr, std::strerror(ETIMEDOUT)) == 0 ||
         std::strcmp(errstr, std::strerror(EINPROGRESS)) == 0;
}

// A write to a connection that the server closed raises SIGPIPE, which
// would end the process. A thread that uses a connection blocks SIGPIPE for
// itself (once), and a SIGPIPE raised by a failed write is consumed, so the
// failure shows as an I/O error; the process's signal disposition and the
// other threads stay as they were.
class SigpipeGuard {
public:
    SigpipeGuard() {
        thread_local bool blocked = false;
        if (!blocked) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            blocked = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
        }
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
};

// Consumes a SIGPIPE pending on this thread (after a failed write).
void consumeSigpipe() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
}

}  // namespace

ServerAddress ParseAddress(const std::string& text) {
  ServerAddress a;
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    if (text.empty()) throw std::invalid_argument("empty Redis address");
    a.host = text;
  } else {
    a.host = text.substr(0, colon);
    if (a.host.empty()) throw std::invalid_argument("invalid Redis address: '" + text + "'");
    a.port = parsePort(text.substr(colon + 1));
  }
  return a;
}

ServerAddress AddressFromEnvironment() {
  ServerAddress a;
  if (const char* v = env("QE_RIMO_ADDR")) {
    a = ParseAddress(v);
  } else if (const char* v2 = env("QE_REDIS")) {
    a = ParseAddress(v2);
  } else {
    if (const char* h = env("QE_REDIS_HOST")) a.host = h;
    if (const char* p = env("QE_REDIS_PORT")) a.port = parsePort(p);
  }
  if (const char* pw = env("QE_REDIS_PASSWORD")) a.password = pw;
  if (const char* t = env("QE_REDIS_TIMEOUT_MS")) {
    char* end = nullptr;
    long v = std::strtol(t, &end, 10);
    if (end == t || *end != '\0' || v <= 0 || v > 600000)
      throw std::invalid_argument(std::string("invalid QE_REDIS_TIMEOUT_MS: '") + t + "'");
    a.timeout = std::chrono::milliseconds(v);
  }
  return a;
}

// ---------------------------------------------------------------- Reply

Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    if (r_) freeReplyObject(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
Reply::~Reply() {
  if (r_) freeReplyObject(r_);
}
bool Reply::isNil() const { return !r_ || r_->type == REDIS_REPLY_NIL; }
bool Reply::isError() const { return r_ && r_->type == REDIS_REPLY_ERROR; }
bool Reply::isString() const { return r_ && (r_->type == REDIS_REPLY_STRING || r_->type == REDIS_REPLY_STATUS); }
bool Reply::isInteger() const { return r_ && r_->type == REDIS_REPLY_INTEGER; }
bool Reply::isArray() const { return r_ && r_->type == REDIS_REPLY_ARRAY; }
std::string Reply::str(const redisReply* r) {
  if (!r) return {};
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR)
    return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  return {};
}
std::string Reply::str() const { return str(r_); }
long long Reply::integer() const { return (r_ && r_->type == REDIS_REPLY_INTEGER) ? r_->integer : 0; }
std::size_t Reply::size() const { return (r_ && r_->type == REDIS_REPLY_ARRAY) ? r_->elements : 0; }
const redisReply* Reply::element(std::size_t i) const {
  return (r_ && r_->type == REDIS_REPLY_ARRAY && i < r_->elements) ? r_->element[i] : nullptr;
}

// ---------------------------------------------------------------- connections

struct RedisClient::Shared {
  std::atomic<std::uint64_t> connects{0};
};

struct RedisClient::Conn {
  redisContext* ctx = nullptr;
  int pending = 0;                                      // replies of Send not read yet
  bool used = false;                                    // a command went over this connection
  std::chrono::steady_clock::time_point nextAttempt{};  // back-off after a failed connect
  std::chrono::milliseconds backoff{0};
  std::weak_ptr<int> owner;

  ~Conn() { close(); }
  void close() {
    if (ctx) redisFree(ctx);
    ctx = nullptr;
    pending = 0;
    used = false;
  }
};

namespace {
// One map per thread: client id -> that thread's connection to it.
struct ThreadConns {
  std::unordered_map<std::uint64_t, std::unique_ptr<RedisClient::Conn>> map;
};
thread_local ThreadConns threadConns;
}  // namespace

RedisClient::RedisClient(ServerAddress address)
    : address_(std::move(address)), id_(nextClientId.fetch_add(1, std::memory_order_relaxed)),
      alive_(std::make_shared<int>(0)), shared_(std::make_shared<Shared>()) {}

RedisClient::~RedisClient() { DropThreadConnection(); }

std::string RedisClient::endpoint() const { return address_.host + ":" + std::to_string(address_.port); }

std::uint64_t RedisClient::connectCount() const { return shared_->connects.load(std::memory_order_relaxed); }

void RedisClient::DropThreadConnection() { threadConns.map.erase(id_); }

RedisClient::Conn& RedisClient::threadConn() {
  auto it = threadConns.map.find(id_);
  if (it == threadConns.map.end()) {
    // Forget connections of clients that no longer exist.
    for (auto i = threadConns.map.begin(); i != threadConns.map.end();) {
      if (i->second->owner.expired()) i = threadConns.map.erase(i);
      else ++i;
    }
    auto c = std::make_unique<Conn>();
    c->owner = alive_;
    it = threadConns.map.emplace(id_, std::move(c)).first;
  }
  Conn& c = *it->second;
  if (c.ctx && c.ctx->err) c.close();
  if (c.ctx) return c;

  const auto now = std::chrono::steady_clock::now();
  if (now < c.nextAttempt) {
    throw RedisError(ErrorKind::Connection, "no connection to Redis at " + endpoint() + " (next attempt in " +
                                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   c.nextAttempt - now)
                                                                   .count()) +
                                                " ms)");
  }
  auto fail = [&](ErrorKind kind, const std::string& why) {
    c.close();
    c.backoff = c.backoff.count() == 0 ? std::chrono::milliseconds(50)
                                       : std::min(c.backoff * 2, std::chrono::milliseconds(2000));
    c.nextAttempt = std::chrono::steady_clock::now() + c.backoff;
    throw RedisError(kind, "cannot connect to Redis at " + endpoint() + ": " + why);
  };
  c.ctx = redisConnectWithTimeout(address_.host.c_str(), address_.port, toTimeval(address_.timeout));
  if (!c.ctx) fail(ErrorKind::Connection, "out of memory");
  if (c.ctx->err) {
    std::string why = c.ctx->errstr;
    fail(isTimeoutText(c.ctx->errstr) ? ErrorKind::Timeout : ErrorKind::Connection, why);
  }
  redisSetTimeout(c.ctx, toTimeval(address_.timeout));
  redisEnableKeepAlive(c.ctx);
  if (!address_.password.empty()) {
    const char* argv[2] = {"AUTH", address_.password.c_str()};
    size_t lens[2] = {4, address_.password.size()};
    auto* r = static_cast<redisReply*>(redisCommandArgv(c.ctx, 2, argv, lens));
    Reply reply(r);
    if (!r) fail(ErrorKind::Connection, "authentication did not complete");
    // The server's text never contains the password; ours neither.
    if (reply.isError()) fail(ErrorKind::Connection, "authentication refused");
  }
  c.backoff = std::chrono::milliseconds(0);
  shared_->connects.fetch_add(1, std::memory_order_relaxed);
  return c;
}

namespace {

[[noreturn]] void ioFailure(RedisClient::Conn& c, const std::string& endpoint) {
  consumeSigpipe();
  std::string why = c.ctx ? c.ctx->errstr : "no context";
  bool timeout = c.ctx && c.ctx->err == REDIS_ERR_IO && isTimeoutText(c.ctx->errstr);
  c.close();
  throw RedisError(timeout ? ErrorKind::Timeout : ErrorKind::Connection,
                   (timeout ? "Redis at " + endpoint + " did not answer in time: " : "connection to Redis at " + endpoint + " failed: ") + why);
}

void append(RedisClient::Conn& c, const Argv& argv, const std::string& endpoint) {
  std::vector<const char*> ptrs(argv.size());
  std::vector<size_t> lens(argv.size());
  for (size_t i = 0; i < argv.size(); ++i) {
    ptrs[i] = argv[i].data() ? argv[i].data() : "";
    lens[i] = argv[i].size();
  }
  if (redisAppendCommandArgv(c.ctx, static_cast<int>(argv.size()), ptrs.data(), lens.data()) != REDIS_OK)
    ioFailure(c, endpoint);
}

Reply readOne(RedisClient::Conn& c, const std::string& endpoint) {
  void* r = nullptr;
  if (redisGetReply(c.ctx, &r) != REDIS_OK || !r) ioFailure(c, endpoint);
  return Reply(static_cast<redisReply*>(r));
}

// Reads the replies of earlier Sends; returns the first error text, if any.
std::optional<std::string> drainPending(RedisClient::Conn& c, const std::string& endpoint) {
  std::optional<std::string> firstError;
  while (c.pending > 0) {
    Reply r = readOne(c, endpoint);
    --c.pending;
    if (r.isError() && !firstError) firstError = r.str();
  }
  return firstError;
}

}  // namespace

// A connection opened before a server restart fails on its first use. When
// that happens to an idle connection (nothing pending) on a connection
// failure, the call is made once more on a new connection; a server that is
// still down fails that attempt too, under the back-off.
template <class F>
auto RedisClient::withRetry(F&& f) -> decltype(f(std::declval<Conn&>())) {
  Conn& c = threadConn();
  const bool reused = c.used && c.pending == 0;
  try {
    c.used = true;
    return f(c);
  } catch (const RedisError& e) {
    if (!reused || e.kind() != ErrorKind::Connection || c.ctx) throw;
  }
  Conn& again = threadConn();
  again.used = true;
  return f(again);
}

Reply RedisClient::Command(const Argv& argv) {
  SigpipeGuard guard;
  return withRetry([&](Conn& c) {
    append(c, argv, endpoint());
    auto pendingError = drainPending(c, endpoint());
    Reply r = readOne(c, endpoint());
    if (pendingError) throw RedisError(ErrorKind::Server, "Redis refused a stored command: " + *pendingError);
    return r;
  });
}

Reply RedisClient::Checked(const Argv& argv) {
  Reply r = Command(argv);
  if (r.isError()) throw RedisError(ErrorKind::Server, "Redis refused " + std::string(argv.empty() ? "" : argv[0]) + ": " + r.str());
  return r;
}

void RedisClient::Send(const Argv& argv) {
  SigpipeGuard guard;
  withRetry([&](Conn& c) {
    append(c, argv, endpoint());
    int done = 0;
    do {
      if (redisBufferWrite(c.ctx, &done) != REDIS_OK) ioFailure(c, endpoint());
    } while (!done);
    ++c.pending;
    return 0;
  });
}

void RedisClient::Sync() {
  auto it = threadConns.map.find(id_);
  if (it == threadConns.map.end() || !it->second->ctx) return;
  SigpipeGuard guard;
  auto err = drainPending(*it->second, endpoint());
  if (err) throw RedisError(ErrorKind::Server, "Redis refused a stored command: " + *err);
}

std::vector<Reply> RedisClient::Pipeline(const std::vector<Argv>& commands) {
  SigpipeGuard guard;
  return withRetry([&](Conn& c) {
    for (const auto& a : commands) append(c, a, endpoint());
    auto pendingError = drainPending(c, endpoint());
    std::vector<Reply> out;
    out.reserve(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) out.push_back(readOne(c, endpoint()));
    if (pendingError) throw RedisError(ErrorKind::Server, "Redis refused a stored command: " + *pendingError);
    return out;
  });
}

// ---------------------------------------------------------------- Subscriber

Subscriber::Subscriber(const ServerAddress& address, const std::vector<std::string>& channels) {
  ctx_ = redisConnectWithTimeout(address.host.c_str(), address.port, toTimeval(address.timeout));
  const std::string ep = address.host + ":" + std::to_string(address.port);
  if (!ctx_ || ctx_->err) {
    std::string why = ctx_ ? ctx_->errstr : "out of memory";
    if (ctx_) redisFree(ctx_);
    ctx_ = nullptr;
    throw RedisError(ErrorKind::Connection, "cannot connect to Redis at " + ep + ": " + why);
  }
  redisSetTimeout(ctx_, toTimeval(address.timeout));
  if (!address.password.empty()) {
    const char* argv[2] = {"AUTH", address.password.c_str()};
    size_t lens[2] = {4, address.password.size()};
    Reply r(static_cast<redisReply*>(redisCommandArgv(ctx_, 2, argv, lens)));
    if (!r.raw() || r.isError()) {
      redisFree(ctx_);
      ctx_ = nullptr;
      throw RedisError(ErrorKind::Connection, "authentication refused by Redis at " + ep);
    }
  }
  std::vector<const char*> ptrs{"SUBSCRIBE"};
  std::vector<size_t> lens{9};
  for (const auto& ch : channels) {
    ptrs.push_back(ch.c_str());
    lens.push_back(ch.size());
  }
  if (redisAppendCommandArgv(ctx_, static_cast<int>(ptrs.size()), ptrs.data(), lens.data()) != REDIS_OK) {
    redisFree(ctx_);
    ctx_ = nullptr;
    throw RedisError(ErrorKind::Connection, "cannot subscribe at " + ep);
  }
  // One confirmation per channel.
  for (size_t i = 0; i < channels.size(); ++i) {
    void* r = nullptr;
    if (redisGetReply(ctx_, &r) != REDIS_OK || !r) {
      std::string why = ctx_->errstr;
      redisFree(ctx_);
      ctx_ = nullptr;
      throw RedisError(ErrorKind::Connection, "subscription at " + ep + " failed: " + why);
    }
    freeReplyObject(r);
  }
}

Subscriber::~Subscriber() {
  if (ctx_) redisFree(ctx_);
}

std::optional<Subscriber::Message> Subscriber::Next(std::chrono::milliseconds timeout) {
  if (!ctx_) throw RedisError(ErrorKind::Connection, "subscriber is not connected");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    void* r = nullptr;
    if (redisGetReplyFromReader(ctx_, &r) != REDIS_OK) throw RedisError(ErrorKind::Protocol, ctx_->errstr);
    if (r) {
      Reply reply(static_cast<redisReply*>(r));
      if (reply.isArray() && reply.size() == 3 && Reply::str(reply.element(0)) == "message")
        return Message{Reply::str(reply.element(1)), Reply::str(reply.element(2))};
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{ctx_->fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RedisError(ErrorKind::Connection, std::strerror(errno));
    }
    if (n == 0) return std::nullopt;
    if (redisBufferRead(ctx_) != REDIS_OK) throw RedisError(ErrorKind::Connection, ctx_->errstr);
  }
}

}  // namespace kor::rimo::redis
