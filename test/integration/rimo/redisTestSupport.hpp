#pragma once

// Integration tests against a real Redis server on loopback: the address
// comes from QE_REDIS_HOST / QE_REDIS_PORT; without it the tests fail.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <kor/config/TixConfig.hpp>
#include <kor/config/redis/RedisConfigService.hpp>
#include <kor/rimo/redisClient.hpp>
#include <kor/rimo/redisStore.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <kor/rimo/tixRimoSerializationUtil.hpp>

#include <hiredis/hiredis.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <tixRimo.hpp>

namespace rimoit {

// The client logs through log4cplus; the tests keep its output quiet.
inline const bool quietLogs = [] {
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    return true;
}();

inline std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

// "host:port" of the shared test server; empty when not configured.
inline std::string sharedServer() {
    const std::string host = envOr("QE_REDIS_HOST", "");
    const std::string port = envOr("QE_REDIS_PORT", "");
    if (host.empty() || port.empty()) return "";
    return host + ":" + port;
}

inline std::string uniqueTag() {
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
}

// Deletes every key that matches pattern (SCAN, then DEL in batches).
inline void deleteKeys(kor::rimo::redis::RedisClient& c, const std::string& pattern) {
    std::string cursor = "0";
    do {
        auto r = c.Checked({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
        cursor = kor::rimo::redis::Reply::str(r.element(0));
        const redisReply* keys = r.element(1);
        if (keys && keys->elements > 0) {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < keys->elements; ++i) names.push_back(kor::rimo::redis::Reply::str(keys->element[i]));
            kor::rimo::redis::Argv del{"DEL"};
            for (const auto& n : names) del.push_back(n);
            c.Checked(del);
        }
    } while (cursor != "0");
}

// Every test: the client on the shared server (store and configuration
// service), a unique path prefix, and cleanup of its keys.
class RedisTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = sharedServer();
        ASSERT_FALSE(server.empty()) << "QE_REDIS_HOST and QE_REDIS_PORT must name a running Redis server";
        kor::rimo::UseRedisServer(server);
        configService = kor::config::redis::UseRedisConfigService(server);
        client = std::make_shared<kor::rimo::redis::RedisClient>(kor::rimo::redis::ParseAddress(server));
        ASSERT_NO_THROW(client->Checked({"PING"})) << "no Redis server at " << server;
        tag = uniqueTag();
        prefix = "/it/" + tag;
        kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
        kor::rimo::TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
    }
    void TearDown() override {
        if (!client) return;
        try {
            for (const std::string& p : {std::string("rimo:*") + prefix + "*", std::string("config:*") + prefix + "*"})
                deleteKeys(*client, p);
        } catch (...) {
        }
    }

    std::string server;
    std::shared_ptr<kor::config::redis::RedisConfigService> configService;
    std::shared_ptr<kor::rimo::redis::RedisClient> client;
    std::string tag;
    std::string prefix;
};

}  // namespace rimoit
