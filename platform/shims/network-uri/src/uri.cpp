/*
 * Implements network::uri on top of uriparser. uriparser validates the text first; parse then
 * splits an owned copy into offset/length ranges, so each component is a view into text_ and stays
 * right after copies and moves. Normalising, resolving and making relative reparse the stored text
 * through ParsedUri, which frees uriparser's allocations, and turn the result back into text with
 * toText. Equality, ordering and hashing all work on the syntax-normalised text, so URIs that are
 * equal under == also hash alike.
 */
#include <network/uri.hpp>

#include <uriparser/Uri.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <utility>

namespace network {
namespace {

// Gives a message for each uri_error; any other value gets "Unknown URI error."
class UriCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "network::uri"; }
    std::string message(int ev) const override {
        switch (static_cast<uri_error>(ev)) {
            case uri_error::invalid_syntax: return "Unable to parse URI string.";
            case uri_error::not_enough_input: return "Not enough input.";
            case uri_error::invalid_port: return "Invalid port.";
            case uri_error::cannot_resolve: return "Unable to resolve the URI against its base.";
            case uri_error::cannot_make_relative: return "Unable to make the URI relative to its base.";
        }
        return "Unknown URI error.";
    }
};

// Owns the members that uriparser allocates for one parsed reference.
struct ParsedUri {
    UriUriA uri{};
    // True only after uriparser filled the members, so the destructor frees nothing after a failed
    // parse. resolve and make_relative set it by hand once add or remove has succeeded.
    bool owned = false;
    ParsedUri() = default;
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;
    ~ParsedUri() {
        if (owned) {
            uriFreeUriMembersA(&uri);
        }
    }
    // Parses [first, last); the text must outlive this object.
    bool parse(std::string_view text) {
        const char* errorPos = nullptr;
        const char* first = text.data();
        // On failure the parser has already freed what it allocated.
        owned = uriParseSingleUriExA(&uri, first, first + text.size(), &errorPos) == URI_SUCCESS;
        return owned;
    }
};

// Two passes: first the length without the terminator, then the text into a buffer one longer.
// written counts the terminator, which resize drops. "a:b" needs 3, gets a buffer of 4, writes 4
// and ends as 3 characters. Failure of either pass is reported as bad_alloc.
std::string toText(const UriUriA& u) {
    int required = 0;
    if (uriToStringCharsRequiredA(&u, &required) != URI_SUCCESS) {
        throw std::bad_alloc();
    }
    std::string out(static_cast<std::size_t>(required) + 1, '\0');
    int written = 0;
    if (uriToStringA(out.data(), &u, required + 1, &written) != URI_SUCCESS) {
        throw std::bad_alloc();
    }
    out.resize(written > 0 ? static_cast<std::size_t>(written) - 1 : 0);
    return out;
}

bool allDigits(std::string_view text) {
    for (char c : text) {
        // Only ASCII digits pass. Empty text also passes, so "h:" yields an empty port without
        // error.
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Text of the syntax-based normal form; the text itself when it cannot be normalised.
std::string normalText(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    ParsedUri parsed;
    if (!parsed.parse(text)) {
        return text;
    }
    const unsigned mask = URI_NORMALIZE_SCHEME | URI_NORMALIZE_USER_INFO | URI_NORMALIZE_HOST |
                          URI_NORMALIZE_PATH | URI_NORMALIZE_QUERY | URI_NORMALIZE_FRAGMENT;
    if (uriNormalizeSyntaxExA(&parsed.uri, mask) != URI_SUCCESS) {
        return text;
    }
    return toText(parsed.uri);
}

}  // namespace

const std::error_category& uri_category() noexcept {
    // One category object, so error codes from this file compare equal by category.
    static const UriCategory category;
    return category;
}

std::error_code make_error_code(uri_error error) noexcept {
    return std::error_code(static_cast<int>(error), uri_category());
}

// Both use invalid_syntax.
uri_syntax_error::uri_syntax_error() : std::system_error(make_error_code(uri_error::invalid_syntax)) {}
uri_syntax_error::uri_syntax_error(const std::string& what)
    : std::system_error(make_error_code(uri_error::invalid_syntax), what) {}
uri_syntax_error::~uri_syntax_error() noexcept = default;

uri_builder_error::uri_builder_error(uri_error error) : std::system_error(make_error_code(error)) {}
uri_builder_error::~uri_builder_error() noexcept = default;

uri::uri(const std::string& text) : uri(std::string_view(text)) {}

// A null pointer counts as empty text, so it throws just as "" does.
uri::uri(const char* text) : uri(text == nullptr ? std::string_view() : std::string_view(text)) {}

// The reason parse found is dropped: empty text, bad syntax and a non-numeric port all throw the
// same uri_syntax_error.
uri::uri(std::string_view text) {
    std::error_code ec;
    parse(text, ec);
    if (ec) {
        throw uri_syntax_error();
    }
}

// On failure parse has already cleared, so this leaves the empty URI and never throws.
uri::uri(std::string_view text, std::error_code& ec) { parse(text, ec); }

// Member-wise copying is enough because the ranges are offsets, so they stay right in the copy's
// own text.
uri::uri(const uri& other) = default;

uri::uri(uri&& other) noexcept
    : text_(std::move(other.text_)),
      scheme_(other.scheme_),
      userInfo_(other.userInfo_),
      host_(other.host_),
      port_(other.port_),
      path_(other.path_),
      query_(other.query_),
      fragment_(other.fragment_),
      authority_(other.authority_) {
    // The ranges are offsets, so they stay right whether or not the
    // characters moved; the source is left empty.
    other.clear();
}

void uri::clear() noexcept {
    text_.clear();
    scheme_.reset();
    userInfo_.reset();
    host_.reset();
    port_.reset();
    path_.reset();
    query_.reset();
    fragment_.reset();
    authority_.reset();
}

uri& uri::operator=(const uri& other) = default;

// The moved-from object ends up empty through the move constructor; moving into itself changes
// nothing.
uri& uri::operator=(uri&& other) noexcept {
    if (this != &other) {
        uri moved(std::move(other));
        swap(moved);
    }
    return *this;
}

void uri::swap(uri& other) noexcept {
    using std::swap;
    swap(text_, other.text_);
    swap(scheme_, other.scheme_);
    swap(userInfo_, other.userInfo_);
    swap(host_, other.host_);
    swap(port_, other.port_);
    swap(path_, other.path_);
    swap(query_, other.query_);
    swap(fragment_, other.fragment_);
    swap(authority_, other.authority_);
}

void uri::parse(std::string_view text, std::error_code& ec) {
    // Cleared first, and the ranges are kept in locals until the end, so any failure, including a
    // bad port, leaves the empty URI.
    clear();
    ec.clear();
    if (text.empty()) {
        ec = make_error_code(uri_error::not_enough_input);
        return;
    }
    // uriparser's results point into the text it parsed, so an owned copy is parsed and the
    // offsets are measured in that same copy, which later becomes text_.
    std::string owned(text);
    ParsedUri parsed;
    if (!parsed.parse(owned)) {
        ec = make_error_code(uri_error::invalid_syntax);
        return;
    }

    // The parser has validated the text; its components follow from the
    // generic split of a reference: [scheme ":"] ["//" authority] path ["?" query] ["#" fragment].
    Range scheme, userInfo, host, port, path, query, fragment, authority;
    std::size_t pos = 0;
    if (parsed.uri.scheme.first != nullptr) {
        // Length of the scheme from uriparser's pointers; the text after it starts one past the
        // ":".
        const auto length = static_cast<std::size_t>(parsed.uri.scheme.afterLast - parsed.uri.scheme.first);
        scheme = std::make_pair(std::size_t{0}, length);
        pos = length + 1;  // the ":"
    }
    if (owned.compare(pos, 2, "//") == 0) {
        const std::size_t start = pos + 2;
        std::size_t end = owned.find_first_of("/?#", start);
        if (end == std::string::npos) {
            end = owned.size();
        }
        authority = std::make_pair(start, end - start);
        std::size_t hostStart = start;
        const std::size_t at = owned.find('@', start);
        if (at != std::string::npos && at < end) {
            userInfo = std::make_pair(start, at - start);
            hostStart = at + 1;
        }
        std::size_t hostEnd = end;
        // A bracketed IP literal keeps its brackets in the host; otherwise the host ends at the
        // first ":" inside the authority.
        if (hostStart < end && owned[hostStart] == '[') {
            hostEnd = owned.find(']', hostStart) + 1;  // validated: the bracket is there
        } else {
            const std::size_t colon = owned.find(':', hostStart);
            if (colon != std::string::npos && colon < end) {
                hostEnd = colon;
            }
        }
        host = std::make_pair(hostStart, hostEnd - hostStart);
        if (hostEnd < end && owned[hostEnd] == ':') {
            port = std::make_pair(hostEnd + 1, end - hostEnd - 1);
            if (!allDigits(std::string_view(owned).substr(port->first, port->second))) {
                ec = make_error_code(uri_error::invalid_port);
                return;
            }
        }
        pos = end;
    }
    std::size_t pathEnd = owned.find_first_of("?#", pos);
    if (pathEnd == std::string::npos) {
        pathEnd = owned.size();
    }
    // The path range is always set, possibly with length 0; has_path treats length 0 as no path.
    path = std::make_pair(pos, pathEnd - pos);
    pos = pathEnd;
    if (pos < owned.size() && owned[pos] == '?') {
        std::size_t queryEnd = owned.find('#', pos + 1);
        if (queryEnd == std::string::npos) {
            queryEnd = owned.size();
        }
        query = std::make_pair(pos + 1, queryEnd - pos - 1);
        pos = queryEnd;
    }
    if (pos < owned.size() && owned[pos] == '#') {
        fragment = std::make_pair(pos + 1, owned.size() - pos - 1);
    }

    text_ = std::move(owned);
    scheme_ = scheme;
    userInfo_ = userInfo;
    host_ = host;
    port_ = port;
    path_ = path;
    query_ = query;
    fragment_ = fragment;
    authority_ = authority;
}

bool uri::is_opaque() const noexcept {
    return has_scheme() && !has_authority() && (path().empty() || path().front() != '/');
}

uri uri::normalize(uri_comparison_level level) const {
    // String comparison needs no normal form, so the URI is returned unchanged; the syntax-based
    // form is the normalised text, parsed again.
    if (level == uri_comparison_level::string_comparison || empty()) {
        return *this;
    }
    return uri(normalText(text_));
}

// Both sides are reparsed, and an empty side is refused. Resolving "cfg/version" against
// "tix.rimo:/kor/gan/unitest/" gives "tix.rimo:/kor/gan/unitest/cfg/version".
uri uri::resolve(const uri& base) const {
    ParsedUri relative, absolute;
    if (empty() || base.empty() || !relative.parse(text_) || !absolute.parse(base.text_)) {
        throw uri_builder_error(uri_error::cannot_resolve);
    }
    ParsedUri result;
    if (uriAddBaseUriA(&result.uri, &relative.uri, &absolute.uri) != URI_SUCCESS) {
        throw uri_builder_error(uri_error::cannot_resolve);
    }
    result.owned = true;
    return uri(toText(result.uri));
}

uri uri::make_relative(const uri& base) const {
    ParsedUri source, absolute;
    if (empty() || base.empty() || !source.parse(text_) || !absolute.parse(base.text_)) {
        throw uri_builder_error(uri_error::cannot_make_relative);
    }
    ParsedUri result;
    if (uriRemoveBaseUriA(&result.uri, &source.uri, &absolute.uri, URI_FALSE) != URI_SUCCESS) {
        throw uri_builder_error(uri_error::cannot_make_relative);
    }
    result.owned = true;
    const std::string text = toText(result.uri);
    // An empty result becomes the empty URI, because constructing from empty text would throw.
    return text.empty() ? uri() : uri(text);
}

// Normalising allocates and may throw, which cannot leave this noexcept function; the handler then
// compares the raw texts instead.
int uri::compare(const uri& other, uri_comparison_level level) const noexcept {
    try {
        if (level == uri_comparison_level::string_comparison) {
            return text_.compare(other.text_);
        }
        return normalText(text_).compare(normalText(other.text_));
    } catch (...) {
        // Out of memory while normalising: fall back to the texts.
        return text_.compare(other.text_);
    }
}

bool operator==(const uri& lhs, const uri& rhs) noexcept {
    return lhs.compare(rhs, uri_comparison_level::syntax_based) == 0;
}

bool operator==(const uri& lhs, const char* rhs) noexcept {
    // A null pointer equals only the empty URI. Text that does not parse, including empty text, is
    // compared character by character.
    if (rhs == nullptr) {
        return lhs.empty();
    }
    std::error_code ec;
    const uri other(std::string_view(rhs), ec);
    if (ec) {
        return lhs.string() == rhs;
    }
    return lhs == other;
}

// Orders by the same normalised text as ==, so the two agree.
bool operator<(const uri& lhs, const uri& rhs) noexcept {
    return lhs.compare(rhs, uri_comparison_level::syntax_based) < 0;
}

std::ostream& operator<<(std::ostream& os, const uri& u) { return os << u.string(); }

}  // namespace network

// Hashes the same normalised text that == compares, so equal URIs hash alike unless normalising
// runs out of memory and the raw text is hashed instead.
std::size_t std::hash<network::uri>::operator()(const network::uri& u) const noexcept {
    try {
        return std::hash<std::string>()(network::normalText(u.string()));
    } catch (...) {
        return std::hash<std::string>()(u.string());
    }
}
