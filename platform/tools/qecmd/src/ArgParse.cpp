/*
 * Turns command-line items into an rr Arguments list. Consecutive name=value items collect into
 * one Record, and any other item ends that record and is added as a standalone Value. Each value
 * is a Scalar chosen by an s:, i:, n: or b: prefix, or else inferred as a number, a true/false
 * flag or plain text.
 */
#include "ArgParse.hpp"

#include <charconv>
#include <stdexcept>

namespace qecmd {

using kor::vux::rr::Arguments;
using kor::vux::rr::Record;
using kor::vux::rr::Scalar;
using kor::vux::rr::Value;

namespace {

// Skips one leading '+', which std::from_chars refuses. The whole text must be consumed, so "1.5x"
// fails.
bool parseDouble(const std::string& s, double& out) {
    if (s.empty()) return false;
    const char* begin = s.data();
    if (*begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Follows the same rules as parseDouble. A value outside std::int64_t makes from_chars report an
// error, so it fails as well.
bool parseInteger(const std::string& s, std::int64_t& out) {
    if (s.empty()) return false;
    const char* begin = s.data();
    if (*begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Accepts only the exact words true, false, 1 and 0.
bool parseFlag(const std::string& s, bool& out) {
    if (s == "true" || s == "1") {
        out = true;
        return true;
    }
    if (s == "false" || s == "0") {
        out = false;
        return true;
    }
    return false;
}

} // namespace

Scalar parseScalar(const std::string& text) {
    if (text.size() >= 2 && text[1] == ':') {
        const std::string rest = text.substr(2);
        switch (text[0]) {
        case 's':
            return rest;
        case 'i': {
            std::int64_t v = 0;
            // A typed prefix with a bad value throws instead of falling back to text.
            if (!parseInteger(rest, v)) throw std::invalid_argument("not an integer: \"" + rest + "\"");
            return v;
        }
        case 'n': {
            double v = 0;
            if (!parseDouble(rest, v)) throw std::invalid_argument("not a number: \"" + rest + "\"");
            return v;
        }
        case 'b': {
            bool v = false;
            if (!parseFlag(rest, v)) throw std::invalid_argument("not a flag (true, false, 1, 0): \"" + rest + "\"");
            return v;
        }
        default:
            break; // a text such as "x:y"
        }
    }
    double d = 0;
    if (parseDouble(text, d)) return d;
    if (text == "true") return true;
    if (text == "false") return false;
    return text;
}

// For example, {"a=1","b=s:x","7","c=true"} gives record{a:1.0,b:"x"}, then value 7.0, then
// record{c:true}.
Arguments parseArguments(const std::vector<std::string>& items) {
    Arguments args;
    Record record;
    bool inRecord = false;
    // Adds the record only if a field was set, then starts a fresh one.
    auto flush = [&] {
        if (inRecord) args.add(std::move(record));
        record = Record();
        inRecord = false;
    };
    for (const std::string& item : items) {
        const std::size_t eq = item.find('=');
        // An item such as "s:a=b" is a typed scalar rather than a field, so its '=' is ignored. An
        // item starting with '=' is also treated as a scalar.
        const bool typedPrefix = item.size() >= 2 && item[1] == ':' && std::string("sinb").find(item[0]) != std::string::npos;
        if (eq != std::string::npos && eq > 0 && !typedPrefix) {
            const std::string name = item.substr(0, eq);
            // A name repeated within one record is refused; the same name in separate records is
            // allowed.
            if (record.find(name) != nullptr) throw std::invalid_argument("field \"" + name + "\" given twice");
            record.set(name, parseScalar(item.substr(eq + 1)));
            inRecord = true;
            continue;
        }
        flush();
        // Wraps whichever Scalar alternative was parsed in a Value.
        std::visit([&](auto&& v) { args.add(Value(std::move(v))); }, parseScalar(item));
    }
    // Adds a record left open by the last item.
    flush();
    return args;
}

} // namespace qecmd
