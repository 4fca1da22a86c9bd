// The client library's utilities and access point.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <random>

#include <kor/config/TixConfigService.hpp>
#include <kor/config/TixDefaultMetadata.hpp>
#include <kor/rimo/recordSteps.hpp>
#include <kor/rimo/rimoBackend.hpp>

#include <tixRimo.hpp>
#include <tixRimoDataPoint.hpp>
#include <tixRimoUtil.hpp>

#include "provider.hpp"
#include "recordKeys.hpp"

namespace kor::rimo {

namespace {

// Guards relativeBase, which SetRelativeUriBase may change while other threads resolve relative
// keys.
std::mutex baseMutex;
std::string relativeBase = "tix.rimo:/";

constexpr std::size_t kMaxPathBytes = 512;

bool pathCharOk(char c) {
    // The cast to unsigned char keeps bytes above 127 from reaching isalnum as negative values.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == ':' || c == '-';
}

// Letters, digits, "_ . / : -"; no empty, "." or ".." segment (one leading
// "/" allowed); at most 512 bytes.
bool validPointPath(const std::string& p) {
    if (p.empty() || p.size() > kMaxPathBytes) return false;
    if (!std::all_of(p.begin(), p.end(), pathCharOk)) return false;
    std::size_t start = p[0] == '/' ? 1 : 0;
    // A path of "/" alone has no segment and is refused.
    if (start == p.size()) return false;
    for (;;) {
        auto slash = p.find('/', start);
        // For "a//b" the second segment is empty and the path is refused. "a/" ends in an empty
        // segment and is refused too, while "/a/b" passes.
        std::string seg = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string descriptionUriText(const std::string& path) {
    return TixRimoGlobal::GetGlobalFactory().GetTargetConfigDataPointsUriPrefixInternal() + path;
}

std::shared_ptr<StoreProvider> regularProvider(const kor::vux::Uri& uri) {
    return std::static_pointer_cast<StoreProvider>(
        TixRimoProviderFactory::GetFactory().GetRegularDataPointProviderInternal(uri));
}

}  // namespace

void TixRimoUtil::SetRelativeUriBase(const std::string& base) {
    std::lock_guard<std::mutex> lock(baseMutex);
    relativeBase = base;
}

std::string TixRimoUtil::GetRelativeUriBase() {
    std::lock_guard<std::mutex> lock(baseMutex);
    return relativeBase;
}

std::pair<kor::vux::Uri, kor::vux::Uri> TixRimoUtil::ResolveUri(const kor::vux::Uri& uri) {
    // The pair is the resolved store URI followed by the caller's URI, unchanged.
    return {MakeRimoUri(uri), uri};
}

kor::vux::Uri TixRimoUtil::MakeRimoUri(const kor::vux::Uri& uri) {
    std::string path(uri.path());
    if (path.empty()) {
        TIX_THROW(TixRimoException, "Invalid data point uri: " + uri.string());
    }
    if (!uri.has_scheme() && path[0] != '/') {
        // A relative key: resolved under the process's base, so that the
        // daemons' configuration mirrors do not overwrite each other.
        return kor::vux::Uri(GetRelativeUriBase() + path);
    }
    // Any scheme is replaced by tix.rimo: for example, "other:a/b" has path "a/b" and becomes
    // "tix.rimo:/a/b".
    if (path[0] != '/') path = "/" + path;
    return kor::vux::Uri("tix.rimo:" + path);
}

kor::vux::Uri TixRimoUtil::MakeRimoUriFromPath(const std::string& name) {
    if (!validPointPath(name)) {
        TIX_THROW(TixRimoException, "Invalid data point name in formula: " + name.substr(0, 80));
    }
    // Only the first 80 characters of the name go into the error text. A valid name gets exactly
    // one leading slash.
    return kor::vux::Uri("tix.rimo:" + (name[0] == '/' ? name : "/" + name));
}

// Each brace pair yields the text between them without validation: "{a}+{b}" gives "a" and "b",
// "{}" gives an empty name, and "{a{b}" gives "a{b". An unclosed "{" ends the scan.
std::vector<std::string> TixRimoUtil::FindDependencies(const std::string& formula) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    for (;;) {
        auto open = formula.find('{', pos);
        if (open == std::string::npos) break;
        auto close = formula.find('}', open + 1);
        if (close == std::string::npos) break;
        names.push_back(formula.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return names;
}

std::string TixRimoUtil::ToLower(const std::string& text) {
    std::string out = text;
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string TixRimoUtil::ReplaceString(const std::string& text, const std::string& name,
                                       const std::string& replacement) {
    // Without this check an empty name would match at pos forever and the loop would never end.
    if (name.empty()) return text;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        // Matches are replaced left to right without overlap: "aaa" with "aa" replaced by "b"
        // gives "ba".
        auto hit = text.find(name, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += replacement;
        pos = hit + name.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::int64_t TixRimoUtil::Now() {
    // Wall-clock nanoseconds since the epoch; unlike steady_clock this can jump when the system
    // time is set.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string TixRimoUtil::NewUUID() {
    // One generator per thread, seeded once, so threads need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t a = rng(), b = rng();
    a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;   // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;   // variant 1
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    // Sixteen hex digits with a dash after the 8th and 12th give the first three groups. The mask
    // at 0xF000 clears the first digit of the third group, which therefore reads 4.
    for (int i = 15; i >= 0; --i) {
        s += hex[(a >> (4 * i)) & 0xF];
        if (i == 8 || i == 4) s += '-';
    }
    s += '-';
    // A dash, then four digits, a dash and twelve digits: 8-4-4-4-12, 36 characters in all.
    for (int i = 15; i >= 0; --i) {
        s += hex[(b >> (4 * i)) & 0xF];
        if (i == 12) s += '-';
    }
    return s;
}

std::string TixRimoUtil::ConstructDataLocationKey(const std::string& alias, const std::string& key) {
    return alias + ":" + key;
}

std::string TixRimoUtil::ConstructGeneralMessage(std::int64_t time, const std::string& text) {
    return std::to_string(time) + " " + text;
}

void TixRimoUtil::PublishMessage(TixRimoSubscriptionChannel::ChannelType channelType, const std::string& message,
                                 log4cplus::Logger&) {
    // The channel type is passed to ChannelForType as an int, and the message is published on the
    // current store.
    CurrentStore()->Publish(ChannelForType(static_cast<int>(channelType)), message);
}

void TixRimoUtil::CreateDataPointConfiguration(const kor::vux::Uri& uri,
                                               const std::shared_ptr<kor::config::TixDataPointMetadataBase>& metadata,
                                               const TixRimoDpCreateContext&, log4cplus::Logger& logger) {
    const std::string path(uri.path());
    // The record is asked for with true here and with false in RemoveDataPointConfiguration. Its
    // configCreated flag decides whether the removal deletes the description.
    CreationRecord* record = CreationRecordFor(path, true);
    if (!metadata) {
        TIX_THROW(TixRimoException, "no metadata for the description of " + uri.string());
    }
    const std::string storage = TixRimoGlobal::GetTargetConfigStorage();
    std::shared_ptr<kor::config::TixDataPointMetadataBase> textMetadata;
    // A missing text metadata leaves the pointer null, and NewPointDescription then uses an empty
    // string metadata.
    try {
        textMetadata = kor::config::TixConfigClient::RetrieveMetadata(storage, kTextMetadataName, 1);
    } catch (const kor::config::TixPathNotFound&) {
    }
    auto info = NewPointDescription(uri, metadata->getInstanceName(), std::move(textMetadata));
    // Another creator may have stored the description first: that one stays,
    // and is not ours to remove.
    record->configCreated =
        kor::config::TixConfigClient::SaveTargetConfigIfAbsent(kor::vux::Uri(descriptionUriText(path)), info);
    LOG4CPLUS_TRACE(logger, "Description of " << uri.string()
                                              << (record->configCreated ? " stored" : " was stored already"));
}

void TixRimoUtil::RemoveDataPointConfiguration(const kor::vux::Uri& uri, log4cplus::Logger& logger) {
    const std::string path(uri.path());
    CreationRecord* record = CreationRecordFor(path, false);
    // With no record the description is removed whatever created it. With a record, only what it
    // marks as created is removed.
    if (!record) {
        kor::config::TixConfigClient::RemoveConfig(kor::vux::Uri(descriptionUriText(path)));
        return;
    }
    // The record is copied because ForgetCreationRecord is called before its flags are read.
    const CreationRecord done = *record;
    ForgetCreationRecord(path);
    if (done.pointCreated) {
        auto provider = regularProvider(uri);
        provider->Forget(path);
        provider->store()->RemovePoint(path);
        LOG4CPLUS_TRACE(logger, "Removed the point data of " << uri.string());
    }
    if (done.configCreated) {
        kor::config::TixConfigClient::RemoveConfig(kor::vux::Uri(descriptionUriText(path)));
    }
}

std::shared_ptr<kor::config::TixDataPointMetadataBase> TixRimoUtil::RetrieveMetadata(const kor::vux::Uri& uri,
                                                                                      log4cplus::Logger&, bool) {
    const std::string path(uri.path());
    auto info = kor::config::TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(
        kor::vux::Uri(descriptionUriText(path)), -1);
    // A null description yields null. The metadata lookup below is not wrapped in a
    // TixPathNotFound handler, unlike GetMetaDataByInstanceName.
    if (!info) return nullptr;
    return kor::config::TixConfigClient::RetrieveMetadata(TixRimoGlobal::GetTargetConfigStorage(),
                                                          info->get_metaDataInstanceName(), -1);
}

void TixRimoUtil::SaveOrUpdateMetadata(const std::shared_ptr<kor::config::TixDataPointMetadataBase>& metadata) {
    if (!metadata) {
        TIX_THROW(TixRimoException, std::string("no metadata to store"));
    }
    kor::config::TixConfigClient::SaveOrUpdateMetadata(TixRimoGlobal::GetTargetConfigStorage(), metadata);
}

// ------------------------------------------------------------------ point records

std::string ValueKey(const std::string& path) { return "rimo:val:" + path; }

std::string DescriptionKey(const std::string& path) {
    return kor::config::TixStoredConfigService::ConfigKey(network::uri(descriptionUriText(path)));
}

std::string MetadataKey(const std::string& name) {
    return kor::config::TixStoredConfigService::MetadataKey(TixRimoGlobal::GetTargetConfigStorage(), name);
}

std::shared_ptr<kor::config::classes::TixRimoDataPointInfo> NewPointDescription(
    const kor::vux::Uri& full, const std::string& metadataName,
    std::shared_ptr<kor::config::TixDataPointMetadataBase> textMetadata) {
    // A missing text metadata becomes an empty string metadata, so set_uri never receives null.
    if (!textMetadata) textMetadata = std::make_shared<kor::config::MdBase<std::string>>();
    auto info = std::make_shared<kor::config::classes::TixRimoDataPointInfo>();
    info->set_uri(full.string(), textMetadata);
    info->set_metaDataInstanceName(metadataName);
    return info;
}

std::shared_ptr<TixRimoTypedDataBase> PointHandle(const kor::vux::Uri& full, std::int32_t type) {
    return regularProvider(full)->handleFor(std::string(full.path()), type);
}

// ------------------------------------------------------------------ access point

std::string GetDefaultMetaDataInstanceName(const int*) { return kor::config::TixDefaultMetadataName<int>::value; }
// The overloads are chosen by the static type of the pointer, which is never read, so a typed null
// pointer is enough.
std::string GetDefaultMetaDataInstanceName(const std::string*) {
    return kor::config::TixDefaultMetadataName<std::string>::value;
}
std::string GetDefaultMetaDataInstanceName(const bool*) { return kor::config::TixDefaultMetadataName<bool>::value; }
std::string GetDefaultMetaDataInstanceName(const double*) {
    return kor::config::TixDefaultMetadataName<double>::value;
}
std::string GetDefaultMetaDataInstanceName(const float*) { return kor::config::TixDefaultMetadataName<float>::value; }

TixRimo::TixRimo() : logger(log4cplus::Logger::getInstance("kor.rimo")) {}

bool TixRimo::DataPointExists(const kor::vux::Uri& uri) const {
    const kor::vux::Uri full = TixRimoUtil::MakeRimoUri(uri);
    const std::string path(full.path());
    // A point counts as existing only when both its stored data and its description exist.
    if (!regularProvider(full)->store()->PointExists(path)) return false;
    // A point without its description cannot be written: it counts as
    // absent, so that the next creation stores the description again.
    try {
        return kor::config::TixConfigClient::RetrieveConfig(kor::vux::Uri(descriptionUriText(path)), -1) != nullptr;
    } catch (const kor::config::TixPathNotFound&) {
        return false;
    }
}

std::shared_ptr<kor::config::TixDataPointMetadataBase> TixRimo::GetMetaDataByInstanceName(
    const std::string& name) const {
    try {
        return kor::config::TixConfigClient::RetrieveMetadata(TixRimoGlobal::GetTargetConfigStorage(), name, -1);
    } catch (const kor::config::TixPathNotFound&) {
        return nullptr;
    }
}

TixRimoDpCreateContext TixRimo::GetDataPointCreateContext() const {
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even when truncated. The context reads "host:pid".
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    return TixRimoDpCreateContext{std::string(host) + ":" + std::to_string(::getpid())};
}

void TixRimo::Ping() const { CurrentStore()->Ping(); }

// Explicit instantiations for the five value types that have a GetDefaultMetaDataInstanceName
// overload.
template class TixRimoDataPoint<int>;
template class TixRimoDataPoint<std::string>;
template class TixRimoDataPoint<bool>;
template class TixRimoDataPoint<double>;
template class TixRimoDataPoint<float>;

}  // namespace kor::rimo
