#include "kor/rimo/redisClient.hpp"

#include <hiredis/hiredis.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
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

// An address with user information would carry a password into every text
// that names the server; it is refused without repeating it (the password
// has its own variable).
static void RefuseUserInfo(const std::string& text, const char* what) {
  if (text.find('@') != std::string::npos) {
    throw std::invalid_argument(std::string(what) +
                                " expects HOST:PORT without user information (give the password in QE_REDIS_PASSWORD)");
  }
}

ServerAddress ParseAddress(const std::string& text) {
  RefuseUserInfo(text, "the Redis address");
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
    if (const char* h = env("QE_REDIS_HOST")) {
      RefuseUserInfo(h, "QE_REDIS_HOST");
      a.host = h;
    }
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

// ---------------------------------------------------------------- silent servers

// What the process knows about one server ("host:port"), shared by every
// client of it: whether it is taken as silent, the connections that wait on
// it right now, and the probe that finds out when it answers again.
struct RedisClient::Watch {
  explicit Watch(std::string h, int p) : host(std::move(h)), port(p), endpoint(host + ":" + std::to_string(p)) {}
  ~Watch() { closeProbe(); }

  // Throws a time-out at once while the server is silent.
  void check();
  // A command or a connect to the server timed out after `after`.
  void silent(std::chrono::milliseconds after);
  bool isSilent() const { return silentFlag.load(std::memory_order_acquire); }
  // Cuts the waits of every command waiting on the server now.
  void cutWaiters();
  // Replies came: the server answers (again).
  void answered() {
    silentFlag.store(false, std::memory_order_release);
    unreachableFlag.store(false, std::memory_order_release);
  }
  // A connection to the server could not be made (refused, no route); or
  // one could again.
  void unreachable() { unreachableFlag.store(true, std::memory_order_release); }
  void reachable() { unreachableFlag.store(false, std::memory_order_release); }
  bool isUnreachable() const { return unreachableFlag.load(std::memory_order_acquire); }
  // A round trip that began at `began` completed now; `timeout` is the
  // caller's time-out. A slow one that began before the store was found in
  // time again is old news and changes nothing.
  void roundTrip(std::chrono::steady_clock::time_point began, std::chrono::milliseconds timeout);
  bool isSlow() const {
    std::lock_guard<std::mutex> lock(slowMutex);
    return slowFlag;
  }

  // A connection's socket while a command waits on it; a server found
  // silent shuts these sockets, so that their waits end at once.
  void enter(const void* conn, int fd) {
    std::lock_guard<std::mutex> lock(waitersMutex);
    waiters[conn] = fd;
  }
  void leave(const void* conn) {
    std::lock_guard<std::mutex> lock(waitersMutex);
    waiters.erase(conn);
  }

  const std::string host;
  const int port;
  const std::string endpoint;

 private:
  bool probe(std::chrono::steady_clock::time_point now);
  bool startProbe(std::chrono::steady_clock::time_point now);
  void closeProbe() {
    if (probeFd >= 0) ::close(probeFd);
    probeFd = -1;
    probeSent = false;
  }

  void turnSlow(const std::string& why);

  std::atomic<bool> silentFlag{false};
  std::atomic<bool> unreachableFlag{false};
  mutable std::mutex slowMutex;
  bool slowFlag = false;
  std::atomic<bool> slowSeen{false};  // slowFlag, for the lock-free look
  int inTimeRun = 0;
  std::chrono::steady_clock::time_point recoveredAt{};
  std::mutex waitersMutex;
  std::map<const void*, int> waiters;

  // The time-out of the command that found the server silent (ms).
  std::atomic<std::int64_t> timeoutMs{2000};
  // The probe: guarded by probeMutex; only one caller advances it at a time.
  std::mutex probeMutex;
  int probeFd = -1;
  bool probeSent = false;
  std::chrono::steady_clock::time_point probeStarted{};
  std::chrono::steady_clock::time_point nextProbe{};
};

namespace {

// Every watch of the process, by endpoint; a watch lives as long as the
// process, so clients made later for the same server share what is known.
std::mutex& watchesMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
std::map<std::string, std::shared_ptr<RedisClient::Watch>>& watches() {
  static auto* all = new std::map<std::string, std::shared_ptr<RedisClient::Watch>>();
  return *all;
}
std::shared_ptr<RedisClient::Watch> watchFor(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(watchesMutex());
  auto& w = watches()[host + ":" + std::to_string(port)];
  if (!w) w = std::make_shared<RedisClient::Watch>(host, port);
  return w;
}

std::atomic<bool> closing{false};

// Starts a non-blocking connect to HOST:PORT: the socket, or -1 with the
// reason in `why` (an unknown host, or the error of socket/connect).
int startConnect(const std::string& host, int port, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    why = "unknown host";
    return -1;
  }
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  const bool started = fd >= 0 && (::connect(fd, found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS);
  if (!started) {
    why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// Pause after a probe that could not connect.
constexpr std::chrono::milliseconds kProbeRetry{100};
// A probe that hears nothing for this many time-outs is replaced.
constexpr int kProbeGiveUpTimeouts = 10;

log4cplus::Logger& rimoLogger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance("kor.rimo");
  return logger;
}

long long millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::chrono::milliseconds SlowRoundTripThreshold(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(timeout.count()) * SLOW_ROUND_TRIP_FRACTION));
}

void RedisClient::Watch::turnSlow(const std::string& why) {
  inTimeRun = 0;
  if (slowFlag) return;
  slowFlag = true;
  slowSeen.store(true, std::memory_order_release);
  LOG4CPLUS_WARN(rimoLogger(), "The live-value database at " << endpoint << " is slow: " << why);
}

void RedisClient::Watch::roundTrip(std::chrono::steady_clock::time_point began, std::chrono::milliseconds timeout) {
  if (unreachableFlag.load(std::memory_order_relaxed)) unreachableFlag.store(false, std::memory_order_release);
  const auto took = std::chrono::steady_clock::now() - began;
  const auto threshold = SlowRoundTripThreshold(timeout);
  // The usual case, a round trip in time while the server is not slow,
  // takes no lock.
  if (took <= threshold && !slowSeen.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(slowMutex);
  if (took > threshold) {
    if (!slowFlag && began < recoveredAt) return;
    turnSlow("a round trip took " + std::to_string(millis(took)) + " ms (slow above " +
             std::to_string(threshold.count()) + " ms, a quarter of the " + std::to_string(timeout.count()) +
             " ms time-out)");
    return;
  }
  if (slowFlag && ++inTimeRun >= ROUND_TRIPS_IN_TIME_TO_RECOVER) {
    slowFlag = false;
    slowSeen.store(false, std::memory_order_release);
    inTimeRun = 0;
    recoveredAt = std::chrono::steady_clock::now();
    LOG4CPLUS_INFO(rimoLogger(), "The live-value database at " << endpoint << " answers in time again");
  }
}

void RedisClient::Watch::silent(std::chrono::milliseconds after) {
  {
    std::lock_guard<std::mutex> lock(probeMutex);
    if (!silentFlag.load(std::memory_order_relaxed)) {
      closeProbe();
      nextProbe = std::chrono::steady_clock::now();
    }
    timeoutMs.store(after.count(), std::memory_order_relaxed);
    silentFlag.store(true, std::memory_order_release);
  }
  {
    std::lock_guard<std::mutex> lock(slowMutex);
    turnSlow("no answer within the " + std::to_string(after.count()) + " ms time-out");
  }
  std::lock_guard<std::mutex> lock(waitersMutex);
  for (const auto& w : waiters) ::shutdown(w.second, SHUT_RDWR);
}

void RedisClient::Watch::cutWaiters() {
  std::lock_guard<std::mutex> lock(waitersMutex);
  for (const auto& w : waiters) ::shutdown(w.second, SHUT_RDWR);
}

void CutWaits() {
  closing.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(watchesMutex());
  for (auto& [endpoint, watch] : watches()) watch->cutWaiters();
}

void RedisClient::Watch::check() {
  if (closing.load(std::memory_order_acquire)) {
    throw RedisError(ErrorKind::Connection, "no more commands to Redis at " + endpoint + ": the process is ending");
  }
  if (!isSilent()) return;
  std::unique_lock<std::mutex> lock(probeMutex, std::try_to_lock);
  if (lock.owns_lock() && isSilent()) {
    if (probe(std::chrono::steady_clock::now())) {
      silentFlag.store(false, std::memory_order_release);
      return;
    }
  } else if (!isSilent()) {
    return;
  }
  throw RedisError(ErrorKind::Timeout, "Redis at " + endpoint + " did not answer within " +
                                           std::to_string(timeoutMs.load(std::memory_order_relaxed)) +
                                           " ms; commands fail at once until it answers again");
}

bool RedisClient::Watch::startProbe(std::chrono::steady_clock::time_point now) {
  std::string why;
  probeFd = startConnect(host, port, why);
  if (probeFd < 0) {
    closeProbe();
    nextProbe = now + kProbeRetry;
    return false;
  }
  probeStarted = now;
  probeSent = false;
  return true;
}

// Advances the probe: connect, send one PING, look whether any answer came
// (even an error such as a refused authentication shows that the server
// answers). Never waits: a PING not answered yet stays outstanding for the
// next caller. True when the server answered.
bool RedisClient::Watch::probe(std::chrono::steady_clock::time_point now) {
  if (probeFd < 0) {
    if (now < nextProbe || !startProbe(now)) return false;
  }
  for (;;) {
    pollfd p{probeFd, static_cast<short>(probeSent ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!probeSent) {
      int error = 0;
      socklen_t len = sizeof error;
      static const char ping[] = "*1\r\n$4\r\nPING\r\n";
      if (::getsockopt(probeFd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 ||
          ::send(probeFd, ping, sizeof ping - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ping - 1)) {
        closeProbe();
        nextProbe = now + kProbeRetry;
        return false;
      }
      probeSent = true;
      continue;
    }
    char answer[64];
    const ssize_t got = ::recv(probeFd, answer, sizeof answer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    closeProbe();
    if (got > 0) return true;
    nextProbe = now + kProbeRetry;
    return false;
  }
  // No answer yet: the PING waits for it across later calls. Only a probe
  // that hears nothing for many time-outs is replaced (its connection may
  // have been lost on the way).
  if (now - probeStarted >
      kProbeGiveUpTimeouts * std::chrono::milliseconds(timeoutMs.load(std::memory_order_relaxed))) {
    closeProbe();
    nextProbe = now;
  }
  return false;
}

// ---------------------------------------------------------------- connections

struct RedisClient::Shared {
  std::atomic<std::uint64_t> connects{0};
};

struct RedisClient::Conn {
  redisContext* ctx = nullptr;
  int pending = 0;                                      // replies of Send not read yet
  bool used = false;                                    // a command went over this connection
  bool waiting = false;                                 // entered in the watch
  std::chrono::steady_clock::time_point nextAttempt{};  // back-off after a failed connect
  std::chrono::milliseconds backoff{0};
  std::chrono::milliseconds timeout{0};
  std::weak_ptr<int> owner;
  std::shared_ptr<RedisClient::Watch> watch;

  ~Conn() { close(); }
  void close() {
    endWait();
    if (ctx) redisFree(ctx);
    ctx = nullptr;
    pending = 0;
    used = false;
  }
  void beginWait() {
    if (watch && ctx && !waiting) {
      watch->enter(this, ctx->fd);
      waiting = true;
    }
  }
  void endWait() {
    if (waiting) watch->leave(this);
    waiting = false;
  }
};

namespace {
// The span of one call in which this thread waits on its connection.
class Waiting {
 public:
  explicit Waiting(RedisClient::Conn& c) : c_(c) { c_.beginWait(); }
  ~Waiting() { c_.endWait(); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  RedisClient::Conn& c_;
};
}  // namespace

namespace {
// One map per thread: client id -> that thread's connection to it.
struct ThreadConns {
  std::unordered_map<std::uint64_t, std::unique_ptr<RedisClient::Conn>> map;
};
thread_local ThreadConns threadConns;
}  // namespace

RedisClient::RedisClient(ServerAddress address)
    : address_(std::move(address)), id_(nextClientId.fetch_add(1, std::memory_order_relaxed)),
      alive_(std::make_shared<int>(0)), shared_(std::make_shared<Shared>()),
      watch_(watchFor(address_.host, address_.port)) {}

bool RedisClient::answering() const { return !watch_->isSilent() && !watch_->isUnreachable(); }
bool RedisClient::slow() const { return watch_->isSlow(); }
void RedisClient::ReportRoundTrip(std::chrono::steady_clock::time_point began) { watch_->roundTrip(began, address_.timeout); }
void RedisClient::ReportSilent() { watch_->silent(address_.timeout); }
void RedisClient::ReportAnswered() { watch_->answered(); }
void RedisClient::ReportUnreachable() { watch_->unreachable(); }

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
    c->watch = watch_;
    c->timeout = address_.timeout;
    it = threadConns.map.emplace(id_, std::move(c)).first;
  }
  Conn& c = *it->second;
  if (c.ctx && c.ctx->err) c.close();
  watch_->check();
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
    if (kind == ErrorKind::Timeout) watch_->silent(address_.timeout);
    else watch_->unreachable();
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
  watch_->reachable();
  return c;
}

namespace {

[[noreturn]] void ioFailure(RedisClient::Conn& c, const std::string& endpoint) {
  consumeSigpipe();
  std::string why = c.ctx ? c.ctx->errstr : "no context";
  bool timeout = c.ctx && c.ctx->err == REDIS_ERR_IO && isTimeoutText(c.ctx->errstr);
  c.endWait();
  if (timeout) {
    c.watch->silent(c.timeout);
  } else if (c.watch->isSilent()) {
    // Cut short because another thread found the server silent.
    timeout = true;
    why = "no answer within " + std::to_string(c.timeout.count()) + " ms";
  }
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
    Waiting waiting(c);
    const auto start = std::chrono::steady_clock::now();
    append(c, argv, endpoint());
    auto pendingError = drainPending(c, endpoint());
    Reply r = readOne(c, endpoint());
    watch_->roundTrip(start, address_.timeout);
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
    Waiting waiting(c);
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
  Conn& c = *it->second;
  if (c.pending > 0 && watch_->isSilent()) {
    // The replies may come late or never: the connection goes with them.
    c.close();
    throw RedisError(ErrorKind::Timeout, "Redis at " + endpoint() + " did not answer the stored commands in time");
  }
  Waiting waiting(c);
  const auto start = std::chrono::steady_clock::now();
  auto err = drainPending(c, endpoint());
  watch_->roundTrip(start, address_.timeout);
  if (err) throw RedisError(ErrorKind::Server, "Redis refused a stored command: " + *err);
}

std::vector<Reply> RedisClient::Pipeline(const std::vector<Argv>& commands) {
  SigpipeGuard guard;
  return withRetry([&](Conn& c) {
    Waiting waiting(c);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& a : commands) append(c, a, endpoint());
    auto pendingError = drainPending(c, endpoint());
    std::vector<Reply> out;
    out.reserve(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) out.push_back(readOne(c, endpoint()));
    watch_->roundTrip(start, address_.timeout);
    if (pendingError) throw RedisError(ErrorKind::Server, "Redis refused a stored command: " + *pendingError);
    return out;
  });
}

// ---------------------------------------------------------------- PatientLink

namespace {
// How often a waiting link looks at its stop request.
constexpr int kLinkSliceMs = 20;

redisReader* asReader(void* r) { return static_cast<redisReader*>(r); }
}  // namespace

PatientLink::PatientLink(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

PatientLink::~PatientLink() { Close(); }

void PatientLink::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (reader_) redisReaderFree(asReader(reader_));
  reader_ = nullptr;
}

void PatientLink::connect(const std::function<bool()>& stop) {
  const ServerAddress& a = client_->address();
  const std::string ep = client_->endpoint();
  std::string why;
  fd_ = startConnect(a.host, a.port, why);
  if (fd_ < 0) {
    Close();
    client_->ReportUnreachable();
    throw RedisError(ErrorKind::Connection, "cannot connect to Redis at " + ep + ": " + why);
  }
  const auto deadline = std::chrono::steady_clock::now() + a.timeout;
  for (;;) {
    pollfd p{fd_, POLLOUT, 0};
    const int n = ::poll(&p, 1, kLinkSliceMs);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) break;
    if (stop()) {
      Close();
      throw RedisError(ErrorKind::Timeout, "stopped while connecting to Redis at " + ep);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Close();
      client_->ReportSilent();
      throw RedisError(ErrorKind::Timeout, "cannot connect to Redis at " + ep + ": no answer in time");
    }
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    Close();
    client_->ReportUnreachable();
    throw RedisError(ErrorKind::Connection, "cannot connect to Redis at " + ep + ": " + std::strerror(error));
  }
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  reader_ = redisReaderCreate();
  if (!reader_) {
    Close();
    throw RedisError(ErrorKind::Connection, "out of memory");
  }
  ++connects_;
  needAuth_ = true;
}

std::vector<Reply> PatientLink::Exchange(const std::vector<Argv>& commands, const std::function<bool()>& stop) {
  const std::string ep = client_->endpoint();
  if (fd_ < 0) connect(stop);
  const std::string& password = client_->address().password;
  std::vector<Argv> all;
  if (needAuth_ && !password.empty()) all.push_back({"AUTH", password});
  const std::size_t first = all.size();
  all.insert(all.end(), commands.begin(), commands.end());

  std::string out;
  for (const Argv& argv : all) {
    std::vector<const char*> ptrs(argv.size());
    std::vector<size_t> lens(argv.size());
    for (std::size_t i = 0; i < argv.size(); ++i) {
      ptrs[i] = argv[i].data() ? argv[i].data() : "";
      lens[i] = argv[i].size();
    }
    char* cmd = nullptr;
    const int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), ptrs.data(), lens.data());
    if (n < 0 || !cmd) throw RedisError(ErrorKind::Protocol, "cannot format a command");
    out.append(cmd, static_cast<std::size_t>(n));
    redisFreeCommand(cmd);
  }

  auto fail = [&](ErrorKind kind, const std::string& why) -> RedisError {
    Close();
    return RedisError(kind, why);
  };
  const auto start = std::chrono::steady_clock::now();
  const auto timeout = client_->address().timeout;
  bool reportedSilent = false;
  auto waited = [&] {
    if (stop()) throw fail(ErrorKind::Timeout, "stopped while waiting for Redis at " + ep);
    if (!reportedSilent && std::chrono::steady_clock::now() - start >= timeout) {
      // Taken as silent for everybody else; this link goes on waiting.
      reportedSilent = true;
      client_->ReportSilent();
    }
  };

  std::size_t sent = 0;
  std::vector<Reply> replies;
  replies.reserve(all.size());
  while (replies.size() < all.size()) {
    const short events = static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0));
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, kLinkSliceMs);
    if (n < 0 && errno != EINTR) throw fail(ErrorKind::Connection, "connection to Redis at " + ep + " failed: " + std::strerror(errno));
    if (n <= 0) {
      waited();
      continue;
    }
    if ((p.revents & POLLOUT) && sent < out.size()) {
      const ssize_t w = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        throw fail(ErrorKind::Connection, "connection to Redis at " + ep + " failed: " + std::strerror(errno));
      }
      if (w > 0) sent += static_cast<std::size_t>(w);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) throw fail(ErrorKind::Connection, "connection to Redis at " + ep + " was closed");
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        throw fail(ErrorKind::Connection, "connection to Redis at " + ep + " failed: " + std::strerror(errno));
      }
      if (redisReaderFeed(asReader(reader_), buf, static_cast<size_t>(got)) != REDIS_OK) {
        throw fail(ErrorKind::Protocol, "Redis at " + ep + " sent a reply that cannot be read");
      }
      for (;;) {
        void* r = nullptr;
        if (redisReaderGetReply(asReader(reader_), &r) != REDIS_OK) {
          throw fail(ErrorKind::Protocol, "Redis at " + ep + " sent a reply that cannot be read");
        }
        if (!r) break;
        replies.emplace_back(static_cast<redisReply*>(r));
      }
    }
    waited();
  }
  client_->ReportRoundTrip(start);
  if (reportedSilent || !client_->answering()) client_->ReportAnswered();
  if (first > 0 && replies[0].isError()) {
    throw fail(ErrorKind::Connection, "authentication refused by Redis at " + ep);
  }
  needAuth_ = false;
  replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(first));
  return replies;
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
