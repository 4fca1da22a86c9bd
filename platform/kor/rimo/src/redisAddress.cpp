/*
 * Builds a Redis server address, from a HOST:PORT text or from the QE_REDIS_HOST and QE_REDIS_PORT
 * environment variables, and each of its builders fills user and password from QE_REDIS_USER and
 * QE_REDIS_PASSWORD. Credentials are never read from the address text: an '@' in it is rejected.
 */
#include "kor/rimo/redisAddress.hpp"

#include <charconv>
#include <cstdlib>

namespace kor::rimo::redis {

namespace {

constexpr const char* kNoUserInfo =
    "expects HOST:PORT without user information (give the user in QE_REDIS_USER and the password in "
    "QE_REDIS_PASSWORD)";

const char* env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// A port number 1..65535, the whole text; 0 when it is none.
int parsePort(const std::string& text) {
  unsigned value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, a sign, anything after the digits, 0 and values past 65535 are all rejected;
  // "6379x" and "65536" both give 0.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value == 0 || value > 65535) return 0;
  return static_cast<int>(value);
}

// The credentials of the environment, into `address`.
void takeCredentials(ServerAddress& address) {
  const char* user = env("QE_REDIS_USER");
  const char* password = env("QE_REDIS_PASSWORD");
  // Unset variables clear any credentials the address already had.
  address.user = user != nullptr ? user : std::string();
  address.password = password != nullptr ? password : std::string();
}

}  // namespace

ServerAddress ParseAddress(const std::string& hostPort) {
  if (hostPort.find('@') != std::string::npos) throw std::invalid_argument(kNoUserInfo);
  const auto bad = [&] { return std::invalid_argument("expects HOST:PORT, got \"" + hostPort + "\""); };
  // The last colon splits, so "[::1]:6379" gives host "[::1]", then "::1" once the brackets are
  // stripped, and port 6379.
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) throw bad();
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const int port = parsePort(hostPort.substr(colon + 1));
  // An empty host, as in "[]:6379", or an invalid port is rejected.
  if (host.empty() || port == 0) throw bad();
  return MakeAddress(host, port);
}

ServerAddress AddressFromEnvironment() {
  ServerAddress address;
  // A host or port left unset keeps ServerAddress's default.
  if (const char* host = env("QE_REDIS_HOST")) {
    if (std::string(host).find('@') != std::string::npos) {
      throw std::invalid_argument(std::string("Invalid QE_REDIS_HOST: the database server ") + kNoUserInfo);
    }
    address.host = host;
  }
  if (const char* port = env("QE_REDIS_PORT")) {
    address.port = parsePort(port);
    if (address.port == 0) throw std::invalid_argument("Invalid QE_REDIS_PORT \"" + std::string(port) + "\"");
  }
  takeCredentials(address);
  return address;
}

ServerAddress MakeAddress(const std::string& host, int port) {
  ServerAddress address;
  address.host = host;
  address.port = port;
  takeCredentials(address);
  return address;
}

// IPv6 hosts come out without brackets.
std::string Endpoint(const ServerAddress& address) { return address.host + ":" + std::to_string(address.port); }

}  // namespace kor::rimo::redis
