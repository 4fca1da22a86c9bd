#pragma once
// Helpers of tests against the live-value database's Redis server (the test
// links kor_rimo): key clean-up and the raw view of a point's value.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include <kor/rimo/redisClient.hpp>

namespace qe::testsupport {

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
