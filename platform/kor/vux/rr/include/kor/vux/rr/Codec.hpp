#pragma once
// The wire form of requests and replies (one message part each, a protobuf
// envelope: see proto/rr_wire.proto). Exposed for the server, the client,
// the tools and the fuzz target.

#include <kor/vux/rr/Arguments.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kor::vux::rr::wire {

constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kMaxFrameBytes = 1024 * 1024; // request or reply
constexpr std::size_t kMaxNameBytes = 256;          // service, operation, field and type names
constexpr std::size_t kMaxArguments = 64;
constexpr std::size_t kMaxFields = 256;

struct Request {
    std::uint64_t id = 0;
    std::string service;
    std::string operation;
    Arguments arguments;
};

struct Reply {
    std::uint64_t id = 0;
    bool ok = false;
    std::string text;
};

// A frame that is not a valid request or reply. `id` is the request's id when
// it could be read (0 otherwise), so the server can still address its error
// reply.
class DecodeError : public std::runtime_error {
public:
    DecodeError(const std::string& what, std::uint64_t id) : std::runtime_error(what), id_(id) {}
    std::uint64_t id() const { return id_; }

private:
    std::uint64_t id_;
};

std::string encodeRequest(const Request& request);
// Throws DecodeError: "request too large (N bytes)", "malformed request",
// "unsupported protocol version N", "request without id", "request without
// service", "request without operation", "name too long", "too many
// arguments", "too many fields", "argument N without a value",
// "field "X" without a value", "duplicate field "X"".
Request decodeRequest(const void* data, std::size_t size);

std::string encodeReply(const Reply& reply);
// Throws DecodeError: "reply too large (N bytes)", "malformed reply".
Reply decodeReply(const void* data, std::size_t size);

} // namespace kor::vux::rr::wire
