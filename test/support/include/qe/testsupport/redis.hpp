#pragma once
// Helpers of tests against the live-value database's Redis server (the test
// links kor_rimo): the connection to the test's own server, key clean-up and
// the raw view of a point's value.

#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <kor/rimo/redisClient.hpp>
#include <qe/testsupport/env.hpp>

namespace qe::testsupport {

// The test's own Redis server as "host:port", from QE_REDIS_HOST and
// QE_REDIS_PORT; empty when either is unset.
inline std::string testRedisServer() {
  const std::string host = envOr("QE_REDIS_HOST"), port = envOr("QE_REDIS_PORT");
  if (host.empty() || port.empty()) return std::string();
  return host + ":" + port;
}

// Sets `server` to the test's Redis server and `client` to a client on it
// that has answered PING. A failure names what is missing, so a fixture
// stops at once with ASSERT_TRUE(connectTestRedis(server_, redis_)). The
// test's own look at the store waits long for an answer: the one server of
// a test run is shared by every test, on a machine that may be busy.
inline ::testing::AssertionResult connectTestRedis(std::string& server,
                                                    std::unique_ptr<kor::rimo::redis::RedisClient>& client) {
  server = testRedisServer();
  if (server.empty()) {
    return ::testing::AssertionFailure() << "QE_REDIS_HOST and QE_REDIS_PORT must name a running Redis server";
  }
  // A server that an earlier test of this process found silent (a client
  // of the code under test timed out on a busy machine) fails commands at
  // once until it answers again: the PING is tried again for a while.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    try {
      auto address = kor::rimo::redis::ParseAddress(server);
      address.timeout = std::chrono::seconds(30);
      client = std::make_unique<kor::rimo::redis::RedisClient>(address);
      client->Checked({"PING"});
      return ::testing::AssertionSuccess();
    } catch (const kor::rimo::redis::RedisError& e) {
      if (e.kind() != kor::rimo::redis::ErrorKind::Timeout || std::chrono::steady_clock::now() > end) {
        return ::testing::AssertionFailure() << "no Redis server at " << server << ": " << e.what();
      }
    } catch (const std::exception& e) {
      return ::testing::AssertionFailure() << "no Redis server at " << server << ": " << e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Deletes every key that matches pattern (SCAN, then DEL in batches).
inline void deleteKeys(kor::rimo::redis::RedisClient& c, const std::string& pattern) {
  std::string cursor = "0";
  do {
    auto r = c.Checked({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    cursor = kor::rimo::redis::Reply::str(r.element(0));
    const redisReply* keys = r.element(1);
    if (keys != nullptr && keys->elements > 0) {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < keys->elements; ++i) names.push_back(kor::rimo::redis::Reply::str(keys->element[i]));
      kor::rimo::redis::Argv del{"DEL"};
      for (const auto& n : names) del.push_back(n);
      c.Checked(del);
    }
  } while (cursor != "0");
}

// Deletes what a test wrote below its own tag: point values and descriptions
// under ".../it/<tag>/...".
inline void deleteTagged(kor::rimo::redis::RedisClient& c, const std::string& tag) {
  deleteKeys(c, "rimo:*/it/" + tag + "/*");
  deleteKeys(c, "config:*/it/" + tag + "/*");
}

// The clean-up of a test's keys in its TearDown: deleteKeys, or deleteTagged,
// on `client` when there is one; a server that has gone or fails is ignored.
inline void deleteKeysQuietly(kor::rimo::redis::RedisClient* client, const std::string& pattern) noexcept {
  if (client == nullptr) return;
  try {
    deleteKeys(*client, pattern);
  } catch (...) {
  }
}

inline void deleteTaggedQuietly(kor::rimo::redis::RedisClient* client, const std::string& tag) noexcept {
  if (client == nullptr) return;
  try {
    deleteTagged(*client, tag);
  } catch (...) {
  }
}

// The fields of a point's value as any Redis client sees them.
inline std::map<std::string, std::string> storedValue(kor::rimo::redis::RedisClient& client, const std::string& path) {
  auto h = client.Checked({"HGETALL", "rimo:val:" + path});
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    fields[kor::rimo::redis::Reply::str(h.element(i))] = kor::rimo::redis::Reply::str(h.element(i + 1));
  }
  return fields;
}

}  // namespace qe::testsupport
