// Where the Redis server behind the live-value database and the
// configuration service is: the one reader of its address and of the
// environment that names it.
//
//   "HOST:PORT" (an IPv6 host in brackets: "[::1]:6379"), PORT 1..65535;
//   QE_REDIS_HOST and QE_REDIS_PORT, else 127.0.0.1 and 6379;
//   QE_REDIS_USER: the user to authenticate as (an ACL user), if not the
//   server's default user;
//   QE_REDIS_PASSWORD: the password, if the server wants one.
//
// An address never carries user information: it is logged and mirrored where
// a password must not appear, so one is refused without repeating it.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace kor::rimo::redis {

struct ServerAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  // A connection authenticates first when either is set: "AUTH user
  // password" with a user, "AUTH password" (the default user) without.
  std::string user;
  std::string password;
  std::chrono::milliseconds timeout{2000};  // of a connect and of a command
};

// "HOST:PORT" with the user and password of the environment. Throws
// std::invalid_argument: "expects HOST:PORT, got \"TEXT\"" or "expects
// HOST:PORT without user information (give the user in QE_REDIS_USER and
// the password in QE_REDIS_PASSWORD)".
ServerAddress ParseAddress(const std::string& hostPort);

// The address the environment names. Throws std::invalid_argument:
// "Invalid QE_REDIS_PORT \"TEXT\"" or "Invalid QE_REDIS_HOST: the database
// server expects HOST:PORT without user information (...)".
ServerAddress AddressFromEnvironment();

// HOST and PORT given apart, with the user and password of the environment.
ServerAddress MakeAddress(const std::string& host, int port);

// "HOST:PORT", for messages (never the user or the password).
std::string Endpoint(const ServerAddress& address);

}  // namespace kor::rimo::redis
