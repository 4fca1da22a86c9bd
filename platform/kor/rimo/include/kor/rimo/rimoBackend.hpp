#pragma once

// Choice of the storage behind the live-value database client.
//
// By default the client talks to Redis at the address of the environment
// (redisAddress.hpp), built on first use. A program may name another server
// before its first write; unit tests install an in-memory store. A program
// may also say how the process's Redis stores are made (a daemon puts its
// own writer in front of each).

#include <functional>
#include <memory>
#include <string>

#include <kor/rimo/redisClient.hpp>
#include <kor/rimo/rimoStore.hpp>

namespace kor::rimo {

// Installs the store behind every provider made from now on. Handles made
// before keep the provider (and store) they were made with.
void InstallStore(std::shared_ptr<RimoStore> store);

// The current store; builds the Redis store from the environment when none
// was installed.
std::shared_ptr<RimoStore> CurrentStore();

// The installed store, or none (nothing is built).
std::shared_ptr<RimoStore> InstalledStore();

// Makes the Redis stores of the process from now on: by default a
// RedisStore on the client.
using RedisStoreMaker = std::function<std::shared_ptr<RimoStore>(std::shared_ptr<redis::RedisClient>)>;
void SetRedisStoreMaker(RedisStoreMaker maker);
// A Redis store on the client, made as set.
std::shared_ptr<RimoStore> MakeRedisStore(std::shared_ptr<redis::RedisClient> client);

// Installs a Redis store at "HOST:PORT" (redisAddress.hpp). Throws
// std::invalid_argument for a bad address.
void UseRedisServer(const std::string& hostPort);

}  // namespace kor::rimo
