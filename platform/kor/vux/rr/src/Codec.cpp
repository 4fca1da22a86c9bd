/*
 * Converts requests and replies between the in-memory wire structs and their protobuf messages.
 * Encoding checks nothing, so callers compare the frame size themselves. Decoding enforces the
 * frame, name, argument and field limits and the required fields, and throws DecodeError with the
 * request id once it is known and 0 before that, so a server can still address its error reply.
 * Replies carry no version and are checked only for size and status.
 */
#include <kor/vux/rr/Codec.hpp>

#include "rr_wire.pb.h"

#include <limits>
#include <set>

namespace kor::vux::rr::wire {
namespace {

// Checks only the length; emptiness is tested by callers where it matters, so an empty field name
// passes.
void checkName(const std::string& name, std::uint64_t id) {
    if (name.size() > kMaxNameBytes) throw DecodeError("name too long", id);
}

// An unset kind means the sender gave a field a name but no value; the error names the field.
Scalar fromScalar(const pb::Scalar& s, const std::string& field, std::uint64_t id) {
    switch (s.kind_case()) {
    case pb::Scalar::kNumber:
        return s.number();
    case pb::Scalar::kInteger:
        return static_cast<std::int64_t>(s.integer());
    case pb::Scalar::kFlag:
        return s.flag();
    case pb::Scalar::kText:
        return s.text();
    default:
        throw DecodeError("field \"" + field + "\" without a value", id);
    }
}

// Inside a record only scalars are allowed; nested records and encoded values cannot be expressed
// here.
void toScalar(const Scalar& v, pb::Scalar& s) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, double>) {
                s.set_number(x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                s.set_integer(x);
            } else if constexpr (std::is_same_v<T, bool>) {
                s.set_flag(x);
            } else {
                s.set_text(x);
            }
        },
        v);
}

} // namespace

// Every argument becomes one protobuf Argument in the same order, so decodeRequest rebuilds the
// list with the same indexes.
std::string encodeRequest(const Request& request) {
    pb::Request m;
    m.set_version(kVersion);
    m.set_id(request.id);
    m.set_service(request.service);
    m.set_operation(request.operation);
    for (const Value& v : request.arguments.values()) {
        pb::Argument* a = m.add_arguments();
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, double>) {
                    a->set_number(x);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    a->set_integer(x);
                } else if constexpr (std::is_same_v<T, bool>) {
                    a->set_flag(x);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    a->set_text(x);
                } else if constexpr (std::is_same_v<T, Record>) {
                    pb::Record* r = a->mutable_record();
                    for (const auto& [name, value] : x.fields()) {
                        pb::Field* f = r->add_fields();
                        f->set_name(name);
                        toScalar(value, *f->mutable_value());
                    }
                } else {
                    a->mutable_encoded()->set_type_name(x.typeName);
                    a->mutable_encoded()->set_data(x.data);
                }
            },
            v);
    }
    return m.SerializeAsString();
}

Request decodeRequest(const void* data, std::size_t size) {
    // Size is checked before parsing, so an oversized frame costs no parse; the id is not known
    // yet, hence 0.
    if (size > kMaxFrameBytes) throw DecodeError("request too large (" + std::to_string(size) + " bytes)", 0);
    pb::Request m;
    if (!m.ParseFromArray(data, static_cast<int>(size))) throw DecodeError("malformed request", 0);
    // The id is read before the version check so that even a version error can be routed back to
    // its request.
    const std::uint64_t id = m.id();
    // An empty frame parses as all defaults and therefore fails here with version 0 before any
    // other check.
    if (m.version() != kVersion) throw DecodeError("unsupported protocol version " + std::to_string(m.version()), id);
    if (id == 0) throw DecodeError("request without id", 0);
    if (m.service().empty()) throw DecodeError("request without service", id);
    if (m.operation().empty()) throw DecodeError("request without operation", id);
    checkName(m.service(), id);
    checkName(m.operation(), id);
    // Counts are capped before any argument is converted.
    if (static_cast<std::size_t>(m.arguments_size()) > kMaxArguments) throw DecodeError("too many arguments", id);

    Request r;
    r.id = id;
    r.service = m.service();
    r.operation = m.operation();
    for (int i = 0; i < m.arguments_size(); ++i) {
        const pb::Argument& a = m.arguments(i);
        switch (a.kind_case()) {
        case pb::Argument::kNumber:
            r.arguments.add(a.number());
            break;
        case pb::Argument::kInteger:
            r.arguments.add(static_cast<std::int64_t>(a.integer()));
            break;
        case pb::Argument::kFlag:
            r.arguments.add(a.flag());
            break;
        case pb::Argument::kText:
            r.arguments.add(a.text());
            break;
        case pb::Argument::kRecord: {
            const pb::Record& pr = a.record();
            // A record with kMaxFields + 1 fields is rejected before any of them is read.
            if (static_cast<std::size_t>(pr.fields_size()) > kMaxFields) throw DecodeError("too many fields", id);
            Record rec;
            std::set<std::string> seen;
            for (const pb::Field& f : pr.fields()) {
                checkName(f.name(), id);
                // set().second is false when the name is already present, so a repeated field
                // fails rather than overwriting the earlier one.
                if (!seen.insert(f.name()).second) throw DecodeError("duplicate field \"" + f.name() + "\"", id);
                rec.set(f.name(), fromScalar(f.value(), f.name(), id));
            }
            r.arguments.add(std::move(rec));
            break;
        }
        case pb::Argument::kEncoded:
            checkName(a.encoded().type_name(), id);
            r.arguments.add(Encoded{a.encoded().type_name(), a.encoded().data()});
            break;
        default:
            // Argument numbers in the message count from 1; the second argument without a value
            // reads "argument 2 without a value".
            throw DecodeError("argument " + std::to_string(i + 1) + " without a value", id);
        }
    }
    return r;
}

// Replies set no version field, and decodeReply does not ask for one.
std::string encodeReply(const Reply& reply) {
    pb::Reply m;
    m.set_id(reply.id);
    m.set_status(reply.ok ? pb::Reply::OK : pb::Reply::ERROR);
    m.set_text(reply.text);
    return m.SerializeAsString();
}

Reply decodeReply(const void* data, std::size_t size) {
    if (size > kMaxFrameBytes) throw DecodeError("reply too large (" + std::to_string(size) + " bytes)", 0);
    pb::Reply m;
    if (!m.ParseFromArray(data, static_cast<int>(size))) throw DecodeError("malformed reply", 0);
    // Any status value other than OK or ERROR is rejected, and the error keeps whatever id was
    // parsed.
    if (m.status() != pb::Reply::OK && m.status() != pb::Reply::ERROR) throw DecodeError("malformed reply", m.id());
    // The id is not checked here; the client compares it with the id it sent.
    return Reply{m.id(), m.status() == pb::Reply::OK, m.text()};
}

} // namespace kor::vux::rr::wire
