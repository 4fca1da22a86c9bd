/*
 * Implements the typed argument accessors, the log-line text of arguments, the ready-reply helper
 * and the search for a reply time among QoS values. Every typed accessor takes the same path. It
 * locates the value (at for a position, need for a field) and returns it when the variant
 * alternative matches. Otherwise wrongType throws ArgumentError, with a prefix from position or
 * fieldWhere and the actual type from typeName. An integer is accepted where a number is asked
 * for, never the reverse. findReplyTime tries a single QoS value first, then each supported vector
 * shape, and returns the first ReplyTime it finds.
 */
#include <kor/vux/rr/Arguments.hpp>
#include <kor/vux/rr/RrEntity.hpp>
#include <kor/vux/rr/qos/ReplyTime.hpp>

#include <charconv>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kor::vux::rr {

namespace {


// The index is a Scalar or Value variant index. Both variants start with double, int64, bool,
// string in that order, so only indexes 0 to 3 may reach this table.
const char* scalarName(std::size_t index) {
    static const char* const names[] = {"number", "integer", "flag", "text"};
    return names[index];
}

// Positions are 0-based in code but counted from 1 in messages: i = 0 gives "argument 1".
std::string position(std::size_t i) { return "argument " + std::to_string(i + 1); }

[[noreturn]] void wrongType(const std::string& where, const char* expected, const char* got) {
    throw ArgumentError(where + ": expected " + expected + ", got " + got);
}

// An integer widens to double, so an int64 of 3 yields 3.0. A flag or text throws with the
// caller's prefix, e.g. "argument 1 field \"ra\": expected number, got text".
double scalarNumber(const Scalar& s, const std::string& where) {
    if (const double* d = std::get_if<double>(&s)) return *d;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&s)) return static_cast<double>(*i);
    wrongType(where, "number", typeName(s));
}

// to_chars without a precision writes the shortest text that reads back as the same double, e.g.
// 0.1 gives "0.1"; 32 bytes hold that form. Texts are returned unescaped.
std::string scalarText(const Scalar& s) {
    if (const double* d = std::get_if<double>(&s)) {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, *d).ptr;
        return std::string(text, end);
    }
    if (const std::int64_t* i = std::get_if<std::int64_t>(&s)) return std::to_string(*i);
    if (const bool* b = std::get_if<bool>(&s)) return *b ? "true" : "false";
    return std::get<std::string>(s);
}

} // namespace

// Arguments and a record's fields are all separated by one blank. A record {ra=1.5, dec=-2}
// followed by the flag true gives "ra=1.5 dec=-2 true". An empty record contributes no text of its
// own.
std::string describe(const Arguments& arguments) {
    std::string text;
    for (const Value& v : arguments.values()) {
        if (!text.empty()) text += ' ';
        if (const Record* r = std::get_if<Record>(&v)) {
            bool first = true;
            for (const auto& field : r->fields()) {
                if (!first) text += ' ';
                first = false;
                text += field.first + "=" + scalarText(field.second);
            }
        } else if (const Encoded* e = std::get_if<Encoded>(&v)) {
            text += "<" + e->typeName + ">";
        } else {
            // The if constexpr lets the lambda compile for the Record and Encoded alternatives of
            // Value, which the branches above already handled.
            std::visit(
                [&](const auto& scalar) {
                    using S = std::decay_t<decltype(scalar)>;
                    if constexpr (std::is_same_v<S, double> || std::is_same_v<S, std::int64_t> ||
                                  std::is_same_v<S, bool> || std::is_same_v<S, std::string>) {
                        text += scalarText(Scalar(scalar));
                    }
                },
                v);
        }
    }
    return text;
}

UnknownOperation::UnknownOperation(const std::string& operation)
    : std::runtime_error("unknown operation \"" + operation + "\"") {}

const char* typeName(const Scalar& v) { return scalarName(v.index()); }

// Indexes 4 and 5 are Record and Encoded in Value. The lower indexes follow Scalar's order, so
// scalarName serves both overloads.
const char* typeName(const Value& v) {
    switch (v.index()) {
    case 4:
        return "record";
    case 5:
        return "encoded record";
    default:
        return scalarName(v.index());
    }
}

// Goes through set, so a repeated name keeps its first position and takes the last value given.
Record::Record(std::initializer_list<std::pair<std::string, Scalar>> fields) {
    for (const auto& f : fields) set(f.first, f.second);
}

// A linear search keeps names unique and fields in insertion order; a replaced field stays where
// it was.
void Record::set(const std::string& name, Scalar value) {
    for (auto& f : fields_) {
        if (f.first == name) {
            f.second = std::move(value);
            return;
        }
    }
    fields_.emplace_back(name, std::move(value));
}

const Scalar* Record::find(const std::string& name) const {
    for (const auto& f : fields_) {
        if (f.first == name) return &f.second;
    }
    return nullptr;
}

namespace {
// A missing field is reported with the caller's prefix alone, e.g. "argument 1: missing field
// \"dec\"". A wrong type, by contrast, is reported with the fieldWhere prefix.
const Scalar& need(const Record& r, const std::string& name, const std::string& where) {
    const Scalar* s = r.find(name);
    if (s == nullptr) throw ArgumentError(where + ": missing field \"" + name + "\"");
    return *s;
}
std::string fieldWhere(const std::string& where, const std::string& name) { return where + " field \"" + name + "\""; }
} // namespace

double Record::number(const std::string& name, const std::string& where) const {
    return scalarNumber(need(*this, name, where), fieldWhere(where, name));
}

// The fallback applies only when the field is absent; a present flag or text still throws.
double Record::numberOr(const std::string& name, double fallback, const std::string& where) const {
    const Scalar* s = find(name);
    return s == nullptr ? fallback : scalarNumber(*s, fieldWhere(where, name));
}

std::int64_t Record::integer(const std::string& name, const std::string& where) const {
    const Scalar& s = need(*this, name, where);
    if (const std::int64_t* i = std::get_if<std::int64_t>(&s)) return *i;
    wrongType(fieldWhere(where, name), "integer", typeName(s));
}

bool Record::flag(const std::string& name, const std::string& where) const {
    const Scalar& s = need(*this, name, where);
    if (const bool* b = std::get_if<bool>(&s)) return *b;
    wrongType(fieldWhere(where, name), "flag", typeName(s));
}

const std::string& Record::text(const std::string& name, const std::string& where) const {
    const Scalar& s = need(*this, name, where);
    if (const std::string* t = std::get_if<std::string>(&s)) return *t;
    wrongType(fieldWhere(where, name), "text", typeName(s));
}

std::string Record::textOr(const std::string& name, const std::string& fallback, const std::string& where) const {
    const Scalar* s = find(name);
    if (s == nullptr) return fallback;
    if (const std::string* t = std::get_if<std::string>(s)) return *t;
    wrongType(fieldWhere(where, name), "text", typeName(*s));
}

// Turns an out-of-range index into ArgumentError, e.g. "argument 3: missing" for i = 2 with two
// values, so no access past the vector happens.
const Value& Arguments::at(std::size_t i) const {
    if (i >= values_.size()) throw ArgumentError(position(i) + ": missing");
    return values_[i];
}

// Expecting 1 with none given throws "operation takes 1 argument(s), got 0".
void Arguments::expectCount(std::size_t n) const {
    if (values_.size() != n) {
        throw ArgumentError("operation takes " + std::to_string(n) + " argument(s), got " + std::to_string(values_.size()));
    }
}

double Arguments::number(std::size_t i) const {
    const Value& v = at(i);
    if (const double* d = std::get_if<double>(&v)) return *d;
    if (const std::int64_t* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
    wrongType(position(i), "number", typeName(v));
}

std::int64_t Arguments::integer(std::size_t i) const {
    const Value& v = at(i);
    if (const std::int64_t* n = std::get_if<std::int64_t>(&v)) return *n;
    wrongType(position(i), "integer", typeName(v));
}

bool Arguments::flag(std::size_t i) const {
    const Value& v = at(i);
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    wrongType(position(i), "flag", typeName(v));
}

const std::string& Arguments::text(std::size_t i) const {
    const Value& v = at(i);
    if (const std::string* t = std::get_if<std::string>(&v)) return *t;
    wrongType(position(i), "text", typeName(v));
}

const Record& Arguments::record(std::size_t i) const {
    const Value& v = at(i);
    if (const Record* r = std::get_if<Record>(&v)) return *r;
    wrongType(position(i), "record", typeName(v));
}

const Encoded& Arguments::encoded(std::size_t i) const {
    const Value& v = at(i);
    if (const Encoded* e = std::get_if<Encoded>(&v)) return *e;
    wrongType(position(i), "encoded record", typeName(v));
}

RrEntity::~RrEntity() = default;

// The promise is set before its future is taken, so the caller gets a future that is ready at
// once.
kor::vux::future<std::string> readyReply(const std::string& text) {
    kor::vux::promise<std::string> p;
    p.set_value(text);
    return p.get_future();
}

namespace qos {

QoS::~QoS() = default;
ReplyTime::ReplyTime(long milliseconds) : milliseconds_(milliseconds) {}
ReplyTime::~ReplyTime() = default;

namespace {
const ReplyTime* fromQoS(const QoS* q) { return dynamic_cast<const ReplyTime*>(q); }

// Accepts a ReplyTime held by value, a shared_ptr to ReplyTime, or a shared or raw pointer to QoS
// whose dynamic type is ReplyTime. A null pointer or another QoS subtype yields none, because
// dynamic_cast of null gives null.
std::optional<ReplyTime> fromOne(const std::any& a) {
    if (const ReplyTime* r = std::any_cast<ReplyTime>(&a)) return *r;
    if (const auto* p = std::any_cast<std::shared_ptr<QoS>>(&a); p && fromQoS(p->get())) return *fromQoS(p->get());
    if (const auto* p = std::any_cast<std::shared_ptr<const QoS>>(&a); p && fromQoS(p->get())) return *fromQoS(p->get());
    if (const auto* p = std::any_cast<std::shared_ptr<ReplyTime>>(&a); p && *p) return **p;
    if (const auto* p = std::any_cast<QoS*>(&a); p && fromQoS(*p)) return *fromQoS(*p);
    if (const auto* p = std::any_cast<const QoS*>(&a); p && fromQoS(*p)) return *fromQoS(*p);
    return std::nullopt;
}

// Each element is rewrapped in std::any so that fromOne's checks apply; the first element holding
// a reply time wins.
template <class T>
std::optional<ReplyTime> fromList(const std::any& a) {
    if (const auto* list = std::any_cast<std::vector<T>>(&a)) {
        for (const T& item : *list) {
            if (auto r = fromOne(std::any(item))) return r;
        }
    }
    return std::nullopt;
}
} // namespace

// any_cast matches exact types only, so a vector of shared_ptr<ReplyTime>, or a QoS held in an
// unlisted container, finds nothing here.
std::optional<ReplyTime> findReplyTime(const std::any& qos) {
    if (auto r = fromOne(qos)) return r;
    if (auto r = fromList<ReplyTime>(qos)) return r;
    if (auto r = fromList<std::shared_ptr<QoS>>(qos)) return r;
    if (auto r = fromList<std::shared_ptr<const QoS>>(qos)) return r;
    if (auto r = fromList<QoS*>(qos)) return r;
    if (auto r = fromList<const QoS*>(qos)) return r;
    if (const auto* list = std::any_cast<std::vector<std::any>>(&qos)) {
        for (const std::any& item : *list) {
            if (auto r = fromOne(item)) return r;
        }
    }
    return std::nullopt;
}

} // namespace qos
} // namespace kor::vux::rr
