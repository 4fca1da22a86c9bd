#pragma once

// Choice of the storage behind the live-value database client.
//
// By default the client talks to Redis at the address of the environment
// (QE_RIMO_ADDR=HOST:PORT, else QE_REDIS=HOST:PORT, else QE_REDIS_HOST and
// QE_REDIS_PORT, else 127.0.0.1:6379; optional QE_REDIS_PASSWORD), built on
// first use. A program may name another server before its first write;
// unit tests install an in-memory store.

#include <memory>
#include <string>

#include <kor/rimo/rimoStore.hpp>

namespace kor::rimo {

// Installs the store behind every provider made from now on. Handles made
// before keep the provider (and store) they were made with.
void InstallStore(std::shared_ptr<RimoStore> store);

// The current store; builds the Redis store from the environment when none
// was installed.
std::shared_ptr<RimoStore> CurrentStore();

// Whether stores made from now on for a daemon write behind (see
// redisStore.hpp). Off by default: a tool or a test sees its writes in the
// store when the write returns.
void UseWriteBehind(bool on);
bool WriteBehindWanted();

// The installed store, or none (nothing is built).
std::shared_ptr<RimoStore> InstalledStore();

// Installs a Redis store at "HOST:PORT" (the password, if any, from
// QE_REDIS_PASSWORD). Throws std::invalid_argument for a bad address.
void UseRedisServer(const std::string& hostPort);

}  // namespace kor::rimo
