#pragma once
// Typed arguments of a request/reply operation, as the server hands them to a
// service and as a client builds them.
//
// An argument is a number (double), an integer, a flag, a text, a record of
// named scalars (for example a target {ra, dec, epoch}) or a record encoded by
// an interface library. Accessors check the type and throw ArgumentError with
// a text that the server sends back as the error reply:
//   "argument 1: expected number, got text"
//   "argument 1: missing field \"dec\""
//   "operation takes 1 argument(s), got 0"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kor::vux::rr {

// A request whose arguments do not fit the operation.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request for an operation the service does not have. Text:
// "unknown operation \"<op>\"".
class UnknownOperation : public std::runtime_error {
public:
    explicit UnknownOperation(const std::string& operation);
};

using Scalar = std::variant<double, std::int64_t, bool, std::string>;

// Named scalars, in the order they were given; names are unique.
class Record {
public:
    Record() = default;
    Record(std::initializer_list<std::pair<std::string, Scalar>> fields);

    // Replaces a field of the same name.
    void set(const std::string& name, Scalar value);
    const Scalar* find(const std::string& name) const;
    const std::vector<std::pair<std::string, Scalar>>& fields() const { return fields_; }

    // Typed field access; a missing field or a wrong type throws ArgumentError.
    // `where` prefixes the message ("argument 1").
    double number(const std::string& name, const std::string& where = "record") const;   // number or integer
    std::int64_t integer(const std::string& name, const std::string& where = "record") const;
    bool flag(const std::string& name, const std::string& where = "record") const;
    const std::string& text(const std::string& name, const std::string& where = "record") const;
    // The same with a default for a missing field (a wrong type still throws).
    double numberOr(const std::string& name, double fallback, const std::string& where = "record") const;
    std::string textOr(const std::string& name, const std::string& fallback, const std::string& where = "record") const;

    bool operator==(const Record& o) const { return fields_ == o.fields_; }

private:
    std::vector<std::pair<std::string, Scalar>> fields_;
};

// A record serialised by an interface library (e.g. a protobuf message).
struct Encoded {
    std::string typeName;
    std::string data;
    bool operator==(const Encoded& o) const { return typeName == o.typeName && data == o.data; }
};

using Value = std::variant<double, std::int64_t, bool, std::string, Record, Encoded>;

// "number", "integer", "flag", "text", "record" or "encoded record".
const char* typeName(const Value& v);
const char* typeName(const Scalar& v);

class Arguments {
public:
    Arguments() = default;
    Arguments(std::initializer_list<Value> values) : values_(values) {}
    explicit Arguments(std::vector<Value> values) : values_(std::move(values)) {}

    void add(Value v) { values_.push_back(std::move(v)); }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const Value& at(std::size_t i) const;
    const std::vector<Value>& values() const { return values_; }

    // Throws ArgumentError unless there are exactly n arguments.
    void expectCount(std::size_t n) const;

    // Typed access by position (0-based; messages count from 1).
    double number(std::size_t i) const; // number or integer
    std::int64_t integer(std::size_t i) const;
    bool flag(std::size_t i) const;
    const std::string& text(std::size_t i) const;
    const Record& record(std::size_t i) const;
    const Encoded& encoded(std::size_t i) const;

    bool operator==(const Arguments& o) const { return values_ == o.values_; }

private:
    std::vector<Value> values_;
};

// The arguments as a client writes them (qeCmd's form), separated by
// blanks: a number as its shortest text that reads back the same, an
// integer, a flag as true or false, a text as it is, a record as its
// NAME=VALUE fields, an encoded record as "<TYPE>" (for log lines, which
// escape the texts).
std::string describe(const Arguments& arguments);

} // namespace kor::vux::rr
