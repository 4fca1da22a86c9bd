#include "kor/rimo/redisClient.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/sds.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <qe/logtext/LogText.hpp>

namespace kor::rimo::redis {

namespace {

using Clock = Connection::Clock;

// A write to a connection that the server closed raises SIGPIPE, which would
// end the process. A thread that uses a connection blocks SIGPIPE for itself
// (once), and a SIGPIPE raised by a failed write is consumed, so the failure
// shows as an I/O error; the process's disposition and the other threads
// stay as they were.
void blockSigpipe() {
  thread_local bool blocked = false;
  if (!blocked) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    blocked = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
  }
}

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

// Milliseconds to `deadline` for poll: -1 for none, 0 when it has passed.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 3600000 ? 3600000 : static_cast<int>(left);
}

std::string millisText(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// Refused authentications, by server and user, with what the server said:
// a refusal is said once (ERROR), however often a connection is tried
// again, and its end once (INFO) when the server takes the credentials.
// One record for the process: every client and connection to a server
// meets the same refusal.
struct RefusedAuthentications {
  std::mutex mutex;
  std::map<std::string, std::string> said;  // "HOST:PORT user" -> the server's text
};

RefusedAuthentications& Refused() {
  static RefusedAuthentications refused;
  return refused;
}

std::string UserText(const ServerAddress& address) {
  return address.user.empty() ? std::string("the default user") : "user \"" + address.user + "\"";
}

// The logger of the live-value database client.
constexpr const char* kClientLogger = "kor.rimo";

// Says a refused authentication (`refusal`: the server's text) or, when it
// had been refused, the accepted one (`refusal` null).
void SayAuthentication(const ServerAddress& address, const std::string* refusal) {
  const std::string who = Endpoint(address) + " " + address.user;
  RefusedAuthentications& refused = Refused();
  std::unique_lock<std::mutex> lock(refused.mutex);
  const auto found = refused.said.find(who);
  if (refusal == nullptr) {
    if (found == refused.said.end()) return;
    refused.said.erase(found);
    lock.unlock();
    LOG4CPLUS_INFO(log4cplus::Logger::getInstance(kClientLogger),
                   "Redis at " << Endpoint(address) << " accepts " << qe::logtext::LogText(UserText(address))
                               << " again");
    return;
  }
  if (found != refused.said.end() && found->second == *refusal) return;
  refused.said[who] = *refusal;
  lock.unlock();
  // Without credentials the server wants some: the settings that give them.
  const bool none = address.user.empty() && address.password.empty();
  LOG4CPLUS_ERROR(log4cplus::Logger::getInstance(kClientLogger),
                  "Redis at " << Endpoint(address) << " refused to authenticate "
                              << qe::logtext::LogText(UserText(address)) << ": " << qe::logtext::LogText(*refusal)
                              << (none ? " (neither QE_REDIS_USER nor QE_REDIS_PASSWORD is set)" : ""));
}

}  // namespace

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
bool Reply::isError() const { return isError(r_); }
bool Reply::isString() const { return r_ && (r_->type == REDIS_REPLY_STRING || r_->type == REDIS_REPLY_STATUS); }
bool Reply::isInteger() const { return isInteger(r_); }
bool Reply::isArray() const { return r_ && r_->type == REDIS_REPLY_ARRAY; }
bool Reply::isError(const redisReply* r) { return r && r->type == REDIS_REPLY_ERROR; }
bool Reply::isInteger(const redisReply* r) { return r && r->type == REDIS_REPLY_INTEGER; }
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

// ---------------------------------------------------------------- Connection

Connection::Connection(ServerAddress address) : address_(std::move(address)) {}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (ctx_) redisFree(ctx_);
  ctx_ = nullptr;
  due_ = 0;
  outputLeft_ = false;
}

int Connection::fd() const { return ctx_ ? ctx_->fd : -1; }

void Connection::Fail(ErrorKind kind, const std::string& why) {
  consumeSigpipe();
  Close();
  throw RedisError(kind, why);
}

void Connection::Open(Clock::time_point deadline, int interrupt) {
  Close();
  blockSigpipe();
  const std::string cannot = "cannot connect to Redis at " + endpoint() + ": ";
  ctx_ = redisConnectNonBlock(address_.host.c_str(), address_.port);
  if (!ctx_) throw RedisError(ErrorKind::Connection, cannot + "out of memory");
  if (ctx_->err) Fail(ErrorKind::Connection, cannot + ctx_->errstr);
  // The connect completes when the socket turns writable.
  for (;;) {
    pollfd fds[2] = {{ctx_->fd, POLLOUT, 0}, {interrupt, POLLIN, 0}};
    const int ms = pollTimeout(deadline);
    const int n = ::poll(fds, interrupt >= 0 ? 2 : 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(ErrorKind::Connection, cannot + std::strerror(errno));
    if (n == 0) {
      if (ms == 0) Fail(ErrorKind::Timeout, cannot + "no answer within " + millisText(address_.timeout));
      continue;
    }
    if (interrupt >= 0 && fds[1].revents != 0) Fail(ErrorKind::Timeout, cannot + "interrupted");
    break;
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(ctx_->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) Fail(ErrorKind::Connection, cannot + std::strerror(error));
  redisEnableKeepAlive(ctx_);
  ++opens_;
  // The handshake: AUTH with the credentials, else PING.
  const bool credentials = !address_.user.empty() || !address_.password.empty();
  if (!credentials) {
    Append({"PING"});
  } else if (address_.user.empty()) {
    Append({"AUTH", address_.password});
  } else {
    Append({"AUTH", address_.user, address_.password});
  }
  const auto failed = [&](const std::string& why) {
    // What the server wrote before it closed the connection (its
    // connection limit, say) is its own word on the failure.
    char said[512];
    const ssize_t n = ::recv(ctx_->fd, said, sizeof said, MSG_DONTWAIT);
    void* r = nullptr;
    if (n > 0 && redisReaderFeed(ctx_->reader, said, static_cast<std::size_t>(n)) == REDIS_OK &&
        redisGetReplyFromReader(ctx_, &r) == REDIS_OK && r != nullptr) {
      const Reply reply(static_cast<redisReply*>(r));
      if (reply.isError()) return reply.str();
    }
    return why;
  };
  const auto take = [&]() -> void* {
    void* r = nullptr;
    if (redisGetReplyFromReader(ctx_, &r) != REDIS_OK) Fail(ErrorKind::Protocol, cannot + "a reply that cannot be read");
    return r;
  };
  for (;;) {
    int done = 0;
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) Fail(ErrorKind::Connection, cannot + failed(ctx_->errstr));
    void* r = take();
    if (r == nullptr) {
      if (redisBufferRead(ctx_) != REDIS_OK) Fail(ErrorKind::Connection, cannot + ctx_->errstr);
      r = take();
    }
    if (r != nullptr) {
      due_ = 0;
      outputLeft_ = false;
      const Reply reply(static_cast<redisReply*>(r));
      if (reply.isError()) {
        // The server's text never contains the password; ours neither. It
        // goes in brackets: the connection failed, no command was refused.
        const std::string text = reply.str();
        if (credentials || text.rfind("NOAUTH", 0) == 0) {
          SayAuthentication(address_, &text);
          Fail(ErrorKind::Authentication, cannot + "authentication refused (" + text + ")");
        }
        Fail(ErrorKind::Connection, cannot + text);
      }
      SayAuthentication(address_, nullptr);
      return;
    }
    outputLeft_ = done == 0;
    const Event event = Wait(deadline, interrupt);
    if (event == Event::TimedOut) Fail(ErrorKind::Timeout, cannot + "no answer within " + millisText(address_.timeout));
    if (event == Event::Interrupted) Fail(ErrorKind::Timeout, cannot + "interrupted");
  }
}

// The command in the protocol's form ("*argc", then "$length" and the bytes
// of each argument), made here: the client library's own formatting costs
// more than the rest of a write's path on this side.
void Connection::Append(const Argv& command) {
  if (!ctx_) throw RedisError(ErrorKind::Connection, "no connection to Redis at " + endpoint());
  std::size_t size = 16;
  for (const auto& arg : command) size += arg.size() + 24;
  formatted_.clear();
  formatted_.reserve(size);
  char number[24];
  const auto header = [&](char kind, std::size_t n) {
    formatted_.push_back(kind);
    const auto end = std::to_chars(number, number + sizeof number, n).ptr;
    formatted_.append(number, end);
    formatted_.append("\r\n", 2);
  };
  header('*', command.size());
  for (const auto& arg : command) {
    header('$', arg.size());
    formatted_.append(arg.data() ? arg.data() : "", arg.size());
    formatted_.append("\r\n", 2);
  }
  const int appended = redisAppendFormattedCommand(ctx_, formatted_.data(), formatted_.size());
  // The buffer is kept for the next command, but not the room a rare large
  // value needed.
  if (formatted_.capacity() > kKeptFormatCapacity) std::string().swap(formatted_);
  if (appended != REDIS_OK) {
    Fail(ErrorKind::Connection, "connection to Redis at " + endpoint() + " failed: " + ctx_->errstr);
  }
  ++due_;
  outputLeft_ = true;
}

bool Connection::Send() {
  if (!ctx_) throw RedisError(ErrorKind::Connection, "no connection to Redis at " + endpoint());
  int done = 0;
  for (;;) {
    const std::size_t before = sdslen(ctx_->obuf);
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) {
      Fail(ErrorKind::Connection, "connection to Redis at " + endpoint() + " failed: " + ctx_->errstr);
    }
    // Done, or the socket takes nothing more now.
    if (done || sdslen(ctx_->obuf) == before) break;
  }
  outputLeft_ = done == 0;
  return done != 0;
}

std::optional<Reply> Connection::NextFromReader() {
  void* r = nullptr;
  if (redisGetReplyFromReader(ctx_, &r) != REDIS_OK) {
    Fail(ErrorKind::Protocol, "Redis at " + endpoint() + " sent a reply that cannot be read");
  }
  if (!r) return std::nullopt;
  if (due_ > 0) --due_;
  return Reply(static_cast<redisReply*>(r));
}

std::optional<Reply> Connection::TakeReply() {
  if (!ctx_) throw RedisError(ErrorKind::Connection, "no connection to Redis at " + endpoint());
  if (auto reply = NextFromReader()) return reply;
  if (redisBufferRead(ctx_) != REDIS_OK) {
    Fail(ErrorKind::Connection, "connection to Redis at " + endpoint() + " failed: " + ctx_->errstr);
  }
  return NextFromReader();
}

Connection::Event Connection::Wait(Clock::time_point deadline, int interrupt) {
  if (!ctx_) throw RedisError(ErrorKind::Connection, "no connection to Redis at " + endpoint());
  for (;;) {
    pollfd fds[2] = {{ctx_->fd, static_cast<short>(POLLIN | (outputLeft_ ? POLLOUT : 0)), 0}, {interrupt, POLLIN, 0}};
    const int ms = pollTimeout(deadline);
    const int n = ::poll(fds, interrupt >= 0 ? 2 : 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(ErrorKind::Connection, "connection to Redis at " + endpoint() + " failed: " + std::strerror(errno));
    if (n == 0) return Event::TimedOut;
    if (interrupt >= 0 && fds[1].revents != 0) return Event::Interrupted;
    return Event::Ready;
  }
}

std::vector<Reply> Connection::Exchange(const std::vector<Argv>& commands, std::chrono::milliseconds timeout,
                                       int interrupt) {
  const auto deadline = Clock::now() + timeout;
  if (!IsOpen()) Open(deadline, interrupt);
  for (const auto& command : commands) Append(command);
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (;;) {
    if (outputLeft_) Send();
    while (replies.size() < commands.size()) {
      auto reply = TakeReply();
      if (!reply) break;
      replies.push_back(std::move(*reply));
    }
    if (replies.size() == commands.size()) return replies;
    const Event event = Wait(deadline, interrupt);
    if (event == Event::TimedOut) {
      Fail(ErrorKind::Timeout, "Redis at " + endpoint() + " did not answer within " + millisText(timeout));
    }
    if (event == Event::Interrupted) Fail(ErrorKind::Timeout, "the wait for Redis at " + endpoint() + " was cut short");
  }
}

Reply Connection::Command(const Argv& command, std::chrono::milliseconds timeout, int interrupt) {
  auto replies = Exchange({command}, timeout, interrupt);
  return std::move(replies.front());
}

// ---------------------------------------------------------------- RedisClient

struct RedisClient::Shared {
  std::atomic<std::uint64_t> connects{0};
  std::atomic<bool> ended{false};
  int endFd = -1;  // readable once the client's waits end
  Shared() : endFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Shared() {
    if (endFd >= 0) ::close(endFd);
  }
};

namespace {

std::atomic<std::uint64_t> nextClientId{1};

struct ThreadConnection {
  std::weak_ptr<void> owner;  // the client's shared state: gone with the client
  std::unique_ptr<Connection> connection;
};
thread_local std::unordered_map<std::uint64_t, ThreadConnection> threadConnections;

}  // namespace

RedisClient::RedisClient(ServerAddress address)
    : address_(std::move(address)), id_(nextClientId.fetch_add(1)), shared_(std::make_shared<Shared>()) {}

RedisClient::~RedisClient() = default;

Connection& RedisClient::threadConnection() {
  auto it = threadConnections.find(id_);
  if (it != threadConnections.end()) return *it->second.connection;
  // Connections of clients that are gone are dropped on the way.
  for (auto i = threadConnections.begin(); i != threadConnections.end();) {
    i = i->second.owner.expired() ? threadConnections.erase(i) : std::next(i);
  }
  ThreadConnection entry{shared_, std::make_unique<Connection>(address_)};
  return *threadConnections.emplace(id_, std::move(entry)).first->second.connection;
}

void RedisClient::DropThreadConnection() { threadConnections.erase(id_); }

std::uint64_t RedisClient::connectCount() const { return shared_->connects.load(); }

void RedisClient::EndWaits() {
  shared_->ended.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(shared_->endFd, &one, sizeof one);
}

std::vector<Reply> RedisClient::Pipeline(const std::vector<Argv>& commands) {
  if (shared_->ended.load()) {
    throw RedisError(ErrorKind::Timeout, "no more commands to Redis at " + endpoint() + ": the process ends");
  }
  Connection& c = threadConnection();
  const auto open = [&] {
    c.Open(Clock::now() + address_.timeout, shared_->endFd);
    shared_->connects.fetch_add(1);
  };
  // A connection opened before a server restart fails on its first use:
  // such a failure of a connection that was already open is tried once more
  // on a new one.
  const bool reused = c.IsOpen();
  if (!reused) open();
  try {
    return c.Exchange(commands, address_.timeout, shared_->endFd);
  } catch (const RedisError& e) {
    if (!reused || e.kind() != ErrorKind::Connection) throw;
  }
  open();
  return c.Exchange(commands, address_.timeout, shared_->endFd);
}

Reply RedisClient::Command(const Argv& argv) { return std::move(Pipeline({argv}).front()); }

Reply RedisClient::Checked(const Argv& argv) {
  Reply r = Command(argv);
  if (r.isError()) {
    throw RedisError(ErrorKind::Server, "Redis refused " + std::string(argv.empty() ? "" : argv[0]) + ": " + r.str());
  }
  return r;
}

// ---------------------------------------------------------------- Subscriber

Subscriber::Subscriber(const ServerAddress& address, const std::vector<std::string>& channels,
                       const std::vector<std::string>& patterns)
    : connection_(address) {
  const auto deadline = Clock::now() + address.timeout;
  connection_.Open(deadline);
  const auto subscribe = [&](const char* command, const std::vector<std::string>& names) {
    if (names.empty()) return;
    Argv argv{command};
    for (const auto& name : names) argv.push_back(name);
    connection_.Append(argv);
  };
  subscribe("SUBSCRIBE", channels);
  subscribe("PSUBSCRIBE", patterns);
  // One confirmation per channel and pattern. A message published on a
  // channel already confirmed can come before the other confirmations, or
  // in the same read as the last one: it is kept for Next.
  std::size_t confirmed = 0;
  while (confirmed < channels.size() + patterns.size()) {
    connection_.Send();
    while (auto reply = connection_.TakeReply()) {
      if (auto message = AsMessage(*reply)) {
        early_.push_back(std::move(*message));
      } else {
        ++confirmed;
      }
    }
    if (confirmed == channels.size() + patterns.size()) break;
    if (connection_.Wait(deadline) == Connection::Event::TimedOut) {
      throw RedisError(ErrorKind::Timeout, "subscription at " + Endpoint(address) + " not confirmed in time");
    }
  }
}

Subscriber::~Subscriber() = default;

std::optional<Subscriber::Message> Subscriber::AsMessage(const Reply& reply) {
  if (!reply.isArray() || reply.size() == 0) return std::nullopt;
  const std::string kind = Reply::str(reply.element(0));
  if (kind == "message" && reply.size() == 3) {
    return Message{Reply::str(reply.element(1)), Reply::str(reply.element(2))};
  }
  if (kind == "pmessage" && reply.size() == 4) {
    return Message{Reply::str(reply.element(2)), Reply::str(reply.element(3))};
  }
  return std::nullopt;
}

std::optional<Subscriber::Message> Subscriber::Next(std::chrono::milliseconds timeout) {
  if (!early_.empty()) {
    Message first = std::move(early_.front());
    early_.pop_front();
    return first;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    while (auto reply = connection_.TakeReply()) {
      if (auto message = AsMessage(*reply)) return message;
    }
    if (connection_.Wait(deadline) == Connection::Event::TimedOut) return std::nullopt;
  }
}

}  // namespace kor::rimo::redis
