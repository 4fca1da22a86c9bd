// Connections to the Redis server behind the live-value database and the
// configuration service.
//
// hiredis contexts are not thread-safe, so every thread gets its own
// connection per client (thread-local). A broken connection is dropped and
// re-opened on the next command, with a growing pause between failed
// attempts (50 ms doubling up to 2 s), so a server that is down never stalls
// a caller longer than one connect time-out. Commands are sent only in
// argument-vector form: keys and values are binary-safe and never parsed.
//
// A server that stops answering (stopped, overloaded, or behind a network
// that drops packets) costs the process one time-out, not one per command:
// the first command that times out marks the server as silent for every
// client of it in the process, cuts the other threads' commands that are
// waiting on it, and from then on commands fail at once (as time-outs) until
// a probe of its own sees the server answer again. The probe never waits:
// it is advanced by the commands that come along, and its PING stays
// outstanding across them until the server answers it, however late (only
// a probe that hears nothing for ten time-outs is replaced, its connection
// may have been lost on the way). A server that answers slower than the
// time-out is therefore found again.
//
// A server that answers, only slowly, is said once: every round trip is
// timed, and the first one slower than SLOW_ROUND_TRIP_FRACTION of the
// time-out (or one that times out) logs one WARN on "kor.rimo"; once
// ROUND_TRIPS_IN_TIME_TO_RECOVER round trips in a row are in time again,
// one INFO says so. No line per command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;
struct redisContext;

namespace kor::rimo::redis {

// Where the server is. The password never appears in a log or error text.
struct ServerAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;                                   // empty: no AUTH
  std::chrono::milliseconds timeout{2000};                // connect and per-command
};

// Reads the server address from the environment:
//   QE_RIMO_ADDR=HOST:PORT, else QE_REDIS=HOST:PORT, else QE_REDIS_HOST and
//   QE_REDIS_PORT, else 127.0.0.1:6379; QE_REDIS_PASSWORD (optional);
//   QE_REDIS_TIMEOUT_MS (optional, default 2000).
// A malformed port is refused with std::invalid_argument.
ServerAddress AddressFromEnvironment();

// Parses "HOST:PORT" (or "HOST", port 6379). Throws std::invalid_argument.
ServerAddress ParseAddress(const std::string& text);

// A round trip slower than this fraction of the time-out is slow.
inline constexpr double SLOW_ROUND_TRIP_FRACTION = 0.25;
// Round trips in time, in a row, that end a slow spell.
inline constexpr int ROUND_TRIPS_IN_TIME_TO_RECOVER = 3;
// The slowest round trip that is still in time for a time-out.
std::chrono::milliseconds SlowRoundTripThreshold(std::chrono::milliseconds timeout);

enum class ErrorKind { Connection, Timeout, Server, Protocol };

class RedisError : public std::runtime_error {
 public:
  RedisError(ErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }
 private:
  ErrorKind kind_;
};

// Owning wrapper of one reply.
class Reply {
 public:
  Reply() = default;
  explicit Reply(redisReply* r) : r_(r) {}
  Reply(Reply&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Reply& operator=(Reply&& o) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  bool isNil() const;
  bool isError() const;
  bool isString() const;   // bulk string or status
  bool isInteger() const;
  bool isArray() const;
  std::string str() const;             // string, status or error text
  long long integer() const;
  std::size_t size() const;            // array length
  const redisReply* element(std::size_t i) const;
  static std::string str(const redisReply* r);
  const redisReply* raw() const { return r_; }

 private:
  redisReply* r_ = nullptr;
};

using Argv = std::vector<std::string_view>;

class RedisClient {
 public:
  explicit RedisClient(ServerAddress address);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const ServerAddress& address() const { return address_; }
  // "host:port", for messages.
  std::string endpoint() const;

  // One command, one reply. An error reply is returned, not thrown; I/O
  // failures and time-outs throw RedisError.
  Reply Command(const Argv& argv);
  // Like Command, but an error reply throws RedisError(Server).
  Reply Checked(const Argv& argv);

  // Sends a command now and leaves its reply to be read by the next
  // Command/Checked/Sync of this thread, which then throws RedisError(Server)
  // if that reply was an error. Saves one round trip when a store is
  // followed at once by another command (the announcement).
  void Send(const Argv& argv);

  // Reads the replies of every Send of this thread.
  void Sync();

  // Several commands in one round trip; replies in order.
  std::vector<Reply> Pipeline(const std::vector<Argv>& commands);

  // Drops this thread's connection (tests, and after a fork).
  void DropThreadConnection();

  // Counts connections opened by this client (tests watch reconnects).
  std::uint64_t connectCount() const;

  // False while the server is taken as silent (a command timed out and the
  // probe has not seen it answer since; commands then fail at once) and
  // after a connection to it could not be made, until one is.
  bool answering() const;
  // True between a slow round trip and the recovery (see the top).
  bool slow() const;

  // For writers with connections of their own (PatientLink): a round trip
  // that began at `began` and ended now; a wait that passed the time-out (the server is taken
  // as silent, as if a command had timed out); replies that came after all
  // (the server answers again).
  void ReportRoundTrip(std::chrono::steady_clock::time_point began);
  void ReportSilent();
  void ReportAnswered();
  void ReportUnreachable();

  struct Conn;
  struct Watch;
 private:
  Conn& threadConn();
  template <class F>
  auto withRetry(F&& f) -> decltype(f(std::declval<Conn&>()));
  const ServerAddress address_;
  const std::uint64_t id_;
  std::shared_ptr<int> alive_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Watch> watch_;
};

// The end of a process's work with its servers: every command that waits on
// a server now is cut short, and commands made from now on fail at once.
// Patient links and subscribers are not affected.
void CutWaits();

// A connection of its own for a writer in the background: it sends a whole
// pipeline at once and waits for all of its replies, past the time-out if
// need be. Once the time-out has passed the server is taken as silent for
// the process (ReportSilent: other commands fail at once), but the link
// keeps waiting: replies that come late still count, and they show that
// the server answers again (ReportAnswered). A link is used by one thread.
class PatientLink {
 public:
  explicit PatientLink(std::shared_ptr<RedisClient> client);
  ~PatientLink();
  PatientLink(const PatientLink&) = delete;
  PatientLink& operator=(const PatientLink&) = delete;

  // Sends the commands and returns their replies, in order (error replies
  // included). Connects first when needed; the connect is bounded by the
  // time-out. `stop` is asked every few milliseconds while the link waits:
  // when it says true, the link drops the connection and throws
  // RedisError(Timeout). A failed or closed connection throws
  // RedisError(Connection) and is dropped.
  std::vector<Reply> Exchange(const std::vector<Argv>& commands, const std::function<bool()>& stop);
  // Drops the connection.
  void Close();
  // Connections opened so far.
  std::uint64_t connectCount() const { return connects_; }

 private:
  void connect(const std::function<bool()>& stop);
  std::shared_ptr<RedisClient> client_;
  int fd_ = -1;
  void* reader_ = nullptr;
  bool needAuth_ = false;
  std::uint64_t connects_ = 0;
};

// A dedicated connection that listens on channels (announcements).
class Subscriber {
 public:
  struct Message {
    std::string channel;
    std::string payload;
  };
  Subscriber(const ServerAddress& address, const std::vector<std::string>& channels);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  // Waits up to timeout for the next message; nullopt on time-out.
  std::optional<Message> Next(std::chrono::milliseconds timeout);

 private:
  redisContext* ctx_ = nullptr;
};

}  // namespace kor::rimo::redis
