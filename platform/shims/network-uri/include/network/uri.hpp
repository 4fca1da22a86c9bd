#pragma once

// A parsed URI reference (RFC 3986): absolute URIs such as
// "tix.config://redis/rimo/datapoints/x" or "dds.ps:///track_sv", and
// relative references such as "cfg/version". Construction from text that is
// not a URI reference throws network::uri_syntax_error.
//
// Components are views into the object's own text: they stay valid while
// the object lives and is not assigned to. An absent component is an empty
// view; has_xxx() tells an absent component from an empty one.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace network {

// A view that also offers to_string().
class string_view : public std::string_view {
public:
    using std::string_view::string_view;
    constexpr string_view(std::string_view view) noexcept : std::string_view(view) {}
    string_view(const std::string& text) noexcept : std::string_view(text) {}
    std::string to_string() const { return std::string(data(), size()); }
};

enum class uri_error {
    invalid_syntax = 1,
    not_enough_input,
    invalid_port,
    cannot_resolve,
    cannot_make_relative,
};

const std::error_category& uri_category() noexcept;
std::error_code make_error_code(uri_error error) noexcept;

// Raised for text that is not a URI reference.
class uri_syntax_error : public std::system_error {
public:
    uri_syntax_error();
    explicit uri_syntax_error(const std::string& what);
    ~uri_syntax_error() noexcept override;
};

// Raised when a reference cannot be resolved against a base or made relative to it.
class uri_builder_error : public std::system_error {
public:
    explicit uri_builder_error(uri_error error);
    ~uri_builder_error() noexcept override;
};

enum class uri_comparison_level {
    string_comparison,
    syntax_based,
};

class uri {
public:
    using string_type = std::string;
    using value_type = char;
    using const_iterator = string_type::const_iterator;
    using iterator = const_iterator;
    using string_view = network::string_view;

    // The empty URI.
    uri() = default;
    // Parses text; throws uri_syntax_error.
    explicit uri(const std::string& text);
    explicit uri(const char* text);
    explicit uri(std::string_view text);
    // Parses text; on failure sets ec and leaves the empty URI.
    uri(std::string_view text, std::error_code& ec);
    template <typename InputIter>
    uri(InputIter first, InputIter last) : uri(std::string(first, last)) {}

    uri(const uri& other);
    uri(uri&& other) noexcept;
    uri& operator=(const uri& other);
    uri& operator=(uri&& other) noexcept;
    ~uri() = default;

    void swap(uri& other) noexcept;

    const_iterator begin() const noexcept { return text_.begin(); }
    const_iterator end() const noexcept { return text_.end(); }

    bool has_scheme() const noexcept { return scheme_.has_value(); }
    string_view scheme() const noexcept { return view(scheme_); }
    bool has_user_info() const noexcept { return userInfo_.has_value(); }
    string_view user_info() const noexcept { return view(userInfo_); }
    bool has_host() const noexcept { return host_.has_value(); }
    string_view host() const noexcept { return view(host_); }
    bool has_port() const noexcept { return port_.has_value(); }
    string_view port() const noexcept { return view(port_); }
    // The port as a number; 0 when there is none or it does not fit intT.
    template <typename intT>
    intT port() const noexcept {
        unsigned long value = 0;
        for (char c : port()) {
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535ul) {
                return intT{0};
            }
        }
        return static_cast<intT>(value);
    }
    bool has_path() const noexcept { return path_.has_value() && path_->second != 0; }
    string_view path() const noexcept { return view(path_); }
    bool has_query() const noexcept { return query_.has_value(); }
    string_view query() const noexcept { return view(query_); }
    bool has_fragment() const noexcept { return fragment_.has_value(); }
    string_view fragment() const noexcept { return view(fragment_); }
    bool has_authority() const noexcept { return authority_.has_value(); }
    string_view authority() const noexcept { return view(authority_); }

    string_view view() const noexcept { return string_view(text_); }
    std::string native() const { return text_; }
    std::string string() const { return text_; }
    std::string u8string() const { return text_; }

    bool empty() const noexcept { return text_.empty(); }
    // Has a scheme.
    bool is_absolute() const noexcept { return has_scheme(); }
    // Has a scheme and a path that does not begin with "/", and no authority.
    bool is_opaque() const noexcept;

    // Lower-case scheme and host, upper-case percent escapes, decoded
    // unreserved characters, no "." or ".." segments.
    uri normalize(uri_comparison_level level) const;
    // This reference resolved against an absolute base; throws uri_builder_error.
    uri resolve(const uri& base) const;
    // This absolute URI made relative to an absolute base; throws uri_builder_error.
    uri make_relative(const uri& base) const;

    int compare(const uri& other, uri_comparison_level level) const noexcept;

private:
    using Range = std::optional<std::pair<std::size_t, std::size_t>>;  // offset, length

    void parse(std::string_view text, std::error_code& ec);
    void clear() noexcept;
    string_view view(const Range& range) const noexcept {
        return range ? string_view(text_.data() + range->first, range->second) : string_view();
    }

    std::string text_;
    Range scheme_;
    Range userInfo_;
    Range host_;
    Range port_;
    Range path_;
    Range query_;
    Range fragment_;
    Range authority_;
};

inline void swap(uri& a, uri& b) noexcept { a.swap(b); }

// Syntax-based comparison: "TIX.Rimo:/a" equals "tix.rimo:/a".
bool operator==(const uri& lhs, const uri& rhs) noexcept;
bool operator==(const uri& lhs, const char* rhs) noexcept;
inline bool operator==(const char* lhs, const uri& rhs) noexcept { return rhs == lhs; }
inline bool operator!=(const uri& lhs, const uri& rhs) noexcept { return !(lhs == rhs); }
inline bool operator!=(const uri& lhs, const char* rhs) noexcept { return !(lhs == rhs); }
inline bool operator!=(const char* lhs, const uri& rhs) noexcept { return !(rhs == lhs); }
bool operator<(const uri& lhs, const uri& rhs) noexcept;
inline bool operator>(const uri& lhs, const uri& rhs) noexcept { return rhs < lhs; }
inline bool operator<=(const uri& lhs, const uri& rhs) noexcept { return !(rhs < lhs); }
inline bool operator>=(const uri& lhs, const uri& rhs) noexcept { return !(lhs < rhs); }

std::ostream& operator<<(std::ostream& os, const uri& u);

}  // namespace network

namespace std {
template <>
struct is_error_code_enum<network::uri_error> : true_type {};

template <>
struct hash<network::uri> {
    std::size_t operator()(const network::uri& u) const noexcept;
};
}  // namespace std
