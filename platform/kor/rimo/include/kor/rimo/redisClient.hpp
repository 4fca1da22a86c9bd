// Connections to the Redis server behind the live-value database and the
// configuration service.
//
// One connection class, on hiredis's own non-blocking API: a Connection is
// used either blocking (a pipeline of commands and their replies within a
// time-out) or without waiting (commands appended and sent as the socket
// takes them, replies taken as they arrive, the caller waiting on its
// descriptor). Commands go in argument-vector form only: keys and values are
// binary-safe and never parsed.
//
// A Connection is used by one thread at a time. RedisClient gives every
// thread a connection of its own per client, opened when a command needs it
// and opened again after it failed; each command waits at most the address's
// time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <kor/rimo/redisAddress.hpp>

struct redisReply;
struct redisContext;

namespace kor::rimo::redis {

enum class ErrorKind {
  Connection,      // no connection could be made, or it failed or was closed
  Authentication,  // the server did not let the client in (credentials refused, or none given where needed)
  Timeout,     // no answer within the time-out
  Server,      // the server answered with an error
  Protocol,    // a reply that cannot be read
};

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
  bool isString() const;  // bulk string or status
  bool isInteger() const;
  bool isArray() const;
  std::string str() const;  // string, status or error text
  long long integer() const;
  std::size_t size() const;  // array length
  const redisReply* element(std::size_t i) const;
  static std::string str(const redisReply* r);
  static bool isError(const redisReply* r);
  static bool isInteger(const redisReply* r);
  const redisReply* raw() const { return r_; }

 private:
  redisReply* r_ = nullptr;
};

using Argv = std::vector<std::string_view>;

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(ServerAddress address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ServerAddress& address() const { return address_; }
  std::string endpoint() const { return Endpoint(address_); }

  // Opens the connection, waiting at most until `deadline`; a readable
  // `interrupt` descriptor (-1: none) ends the wait. The connection counts
  // as open only once the server has answered on it: AUTH when the address
  // has a user or a password, else PING. So a peer that accepts and closes,
  // or answers with an error (its connection limit, a client that must
  // authenticate first), fails here, with the server's own words, and
  // nothing is pipelined to a connection the server does not let in.
  // Throws RedisError: Authentication (credentials refused, or none given
  // where the server wants them: "cannot connect to Redis at HOST:PORT:
  // authentication refused (TEXT)", TEXT the server's), Connection (refused,
  // unknown host, closed before the answer, an error answer: "cannot connect
  // to Redis at HOST:PORT: TEXT") or Timeout (no answer in time, or
  // interrupted). A refused authentication is also said once at ERROR on
  // "kor.rimo" with the server's text, however often it is tried again
  // ("Redis at HOST:PORT refused to authenticate user \"NAME\": TEXT", or
  // "... the default user: ...", which names QE_REDIS_USER and
  // QE_REDIS_PASSWORD when neither was set), and once at INFO when the
  // server lets it in again ("Redis at HOST:PORT accepts user \"NAME\"
  // again").
  void Open(Clock::time_point deadline, int interrupt = -1);
  bool IsOpen() const { return ctx_ != nullptr; }
  // Drops the connection; replies still due are lost.
  void Close();
  // Connections opened so far.
  std::uint64_t opens() const { return opens_; }

  // ---- blocking: the commands and their replies, in order (error replies
  // included), within `timeout`. Opens the connection first when it is
  // closed. A failure, a time-out or a readable `interrupt` closes it and
  // throws RedisError.
  std::vector<Reply> Exchange(const std::vector<Argv>& commands, std::chrono::milliseconds timeout,
                              int interrupt = -1);
  Reply Command(const Argv& command, std::chrono::milliseconds timeout, int interrupt = -1);

  // ---- without waiting. The connection must be open.
  // Appends a command to the output; one reply becomes due for it.
  void Append(const Argv& command);
  // Writes what the socket takes now; true when no output is left.
  bool Send();
  // A reply that has arrived, if one has: takes what the socket holds now,
  // never waits. Throws RedisError (and closes) when the connection failed or
  // the server closed it.
  std::optional<Reply> TakeReply();
  // Replies due and not taken yet.
  std::size_t Due() const { return due_; }
  enum class Event { Ready, Interrupted, TimedOut };
  // Waits until the socket is readable (or writable while output is left),
  // `interrupt` is readable, or `deadline` has passed.
  Event Wait(Clock::time_point deadline, int interrupt = -1);
  int fd() const;

 private:
  [[noreturn]] void Fail(ErrorKind kind, const std::string& why);
  std::optional<Reply> NextFromReader();

  const ServerAddress address_;
  redisContext* ctx_ = nullptr;
  std::size_t due_ = 0;
  bool outputLeft_ = false;
  std::uint64_t opens_ = 0;
  std::string formatted_;  // the command being appended (kept for its capacity)
  static constexpr std::size_t kKeptFormatCapacity = 64 * 1024;
};

class RedisClient {
 public:
  explicit RedisClient(ServerAddress address);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const ServerAddress& address() const { return address_; }
  // "host:port", for messages.
  std::string endpoint() const { return Endpoint(address_); }

  // One command, one reply. An error reply is returned, not thrown; I/O
  // failures and time-outs throw RedisError.
  Reply Command(const Argv& argv);
  // Like Command, but an error reply throws RedisError(Server).
  Reply Checked(const Argv& argv);
  // Several commands in one round trip; replies in order.
  std::vector<Reply> Pipeline(const std::vector<Argv>& commands);

  // Drops this thread's connection (tests, and after a fork).
  void DropThreadConnection();
  // The end of the client: every command that waits on the server ends now,
  // and later ones fail at once (a process that ends does not wait for a
  // slow server).
  void EndWaits();
  // Connections opened by this client, all threads (tests watch reconnects).
  std::uint64_t connectCount() const;

 private:
  struct Shared;
  Connection& threadConnection();

  const ServerAddress address_;
  const std::uint64_t id_;
  std::shared_ptr<Shared> shared_;
};

// A connection of its own that listens on channels (announcements) and
// channel patterns.
class Subscriber {
 public:
  struct Message {
    std::string channel;
    std::string payload;
  };
  // Throws RedisError when it cannot connect or subscribe within the
  // address's time-out.
  Subscriber(const ServerAddress& address, const std::vector<std::string>& channels,
             const std::vector<std::string>& patterns = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  // Waits up to timeout for the next message; nullopt on time-out.
  std::optional<Message> Next(std::chrono::milliseconds timeout);

 private:
  static std::optional<Message> AsMessage(const Reply& reply);
  Connection connection_;
  std::deque<Message> early_;  // messages that came with the confirmations
};

}  // namespace kor::rimo::redis
