#pragma once

// Integration tests against a real Redis server on loopback: the address
// comes from QE_REDIS_HOST / QE_REDIS_PORT; without it the tests fail.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

#include <qe/testsupport/env.hpp>
#include <qe/testsupport/redis.hpp>

namespace rimoit {

// The client logs through log4cplus; the tests keep its output quiet.
inline const bool quietLogs = [] {
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    return true;
}();

using qe::testsupport::deleteKeys;
using qe::testsupport::envOr;
using qe::testsupport::uniqueTag;

// "host:port" of the shared test server; empty when not configured.
inline std::string sharedServer() {
    const std::string host = envOr("QE_REDIS_HOST", "");
    const std::string port = envOr("QE_REDIS_PORT", "");
    if (host.empty() || port.empty()) return "";
    return host + ":" + port;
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
