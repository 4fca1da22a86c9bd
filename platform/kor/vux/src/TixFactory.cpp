/*
 * Maps middleware names and URI schemes to Vux instances and to the loaders that make them. The
 * constructor sets the built-in loaders. Loaders registered during static initialisation are
 * parked in a separate map under their own mutex, then moved into loaderByName_ at the next
 * lookup, load or registerLoader, replacing any built-in loader of the same name. getVux reduces
 * an address to its scheme and returns a cached instance for the scheme or its family (the text
 * before the first '.'); failing that, it loads one and caches it under the scheme. loadVux makes
 * a fresh instance on every call and caches nothing.
 */
#include <kor/vux/TixFactory.hpp>

#include <kor/vux/UriParts.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/VuxException.hpp>

#include "Transports.hpp"

namespace kor::vux {

namespace {

// The loaders that other libraries register during static initialisation
// may run before the factory exists; they wait here until it is built.
std::map<std::string, VuxLoader>& earlyLoaders() {
    static std::map<std::string, VuxLoader> loaders;
    return loaders;
}

std::mutex& earlyMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns the text before the first '.', so "yrk.ps" gives "yrk", and a scheme with no dot comes
// back whole.
std::string familyOf(const std::string& scheme) {
    return scheme.substr(0, scheme.find('.'));
}

// "yrk.ps://h:p/x" -> "yrk.ps"; a bare scheme stays as it is.
std::string schemeOf(const std::string& uriOrScheme) {
    if (uriOrScheme.find(':') == std::string::npos) {
        return uriOrScheme;
    }
    return UriParts::parse(uriOrScheme).scheme;
}

}  // namespace

TixFactory& TixFactory::getInstance() {
    static TixFactory instance;
    return instance;
}

TixFactory::TixFactory() {
    loaderByName_["inproc.ps"] = makeInprocVux;
    loaderByName_["inproc"] = makeInprocVux;
    loaderByName_["yrk.ps"] = makeYrkPsVux;
    loaderByName_["yrk"] = makeYrkPsVux;
    loaderByName_["dds.ps"] = makeDdsVux;
    loaderByName_["dds"] = makeDdsVux;
}

// Runs with mutex_ held and takes earlyMutex() inside it. A parked loader replaces any loader
// already stored under the same name.
void TixFactory::adoptParkedLoaders() {
    std::lock_guard<std::mutex> lock(earlyMutex());
    for (auto& [name, loader] : earlyLoaders()) {
        loaderByName_[name] = std::move(loader);
    }
    earlyLoaders().clear();
}

TixFactory::~TixFactory() = default;

std::shared_ptr<Vux> TixFactory::getVux(const Uri& uri) {
    return getVux(uri.string());
}

std::shared_ptr<Vux> TixFactory::getVux(const std::string& uriOrScheme) {
    return lookupOrLoad(schemeOf(uriOrScheme));
}

// Example: for scheme "yrk.ps.test" with nothing cached, there is no loader under its own name, so
// lookup falls back to family "yrk" and calls makeYrkPsVux("yrk.ps.test", {}). The result is
// cached under "yrk.ps.test", not under "yrk".
std::shared_ptr<Vux> TixFactory::lookupOrLoad(const std::string& scheme) {
    const std::string family = familyOf(scheme);
    VuxLoader loader;
    std::string loaderName;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        adoptParkedLoaders();
        if (auto it = vuxByScheme.find(scheme); it != vuxByScheme.end()) {
            return it->second;
        }
        // A cached family instance answers every scheme of that family, so after
        // registerVux("yrk", ...) a request for "yrk.ps" returns that instance as well.
        if (auto fam = vuxByScheme.find(family); fam != vuxByScheme.end()) {
            return fam->second;
        }
        if (auto it = loaderByName_.find(scheme); it != loaderByName_.end()) {
            loader = it->second;
            loaderName = scheme;
        } else if (auto famLoader = loaderByName_.find(family); famLoader != loaderByName_.end()) {
            loader = famLoader->second;
            loaderName = family;
        }
    }
    if (!loader) {
        throw VuxException("No middleware registered for scheme " + scheme);
    }
    // Loading may take a while (a DDS participant); it runs without the lock.
    std::shared_ptr<Vux> vux = loader(scheme, Properties{});
    if (!vux) {
        throw VuxException("Middleware loader " + loaderName + " made no instance for scheme " + scheme);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A concurrent first use may have registered one meanwhile; keep that.
    auto [it, inserted] = vuxByScheme.emplace(scheme, vux);
    return it->second;
}

void TixFactory::registerVux(const std::string& name, std::shared_ptr<Vux> vux) {
    if (!vux) {
        throw VuxException("Cannot register an empty middleware under " + name);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    vuxByScheme[name] = std::move(vux);
}

// Only the exact name is removed; instances cached under longer schemes of the same family stay.
bool TixFactory::unregisterVux(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return vuxByScheme.erase(name) > 0;
}

// Parked loaders are adopted first, so this explicit registration wins over a parked loader of the
// same name.
void TixFactory::registerLoader(const std::string& name, VuxLoader loader) {
    std::lock_guard<std::mutex> lock(mutex_);
    adoptParkedLoaders();
    loaderByName_[name] = std::move(loader);
}

// Looks only at cached instances, exact scheme first and then family, and never loads anything; it
// returns nullptr when neither is present.
std::shared_ptr<Vux> TixFactory::findVux(const std::string& uriOrScheme) {
    const std::string scheme = schemeOf(uriOrScheme);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = vuxByScheme.find(scheme); it != vuxByScheme.end()) {
        return it->second;
    }
    if (auto it = vuxByScheme.find(familyOf(scheme)); it != vuxByScheme.end()) {
        return it->second;
    }
    return nullptr;
}

std::shared_ptr<Vux> TixFactory::loadVux(const std::string& name, const Properties& properties) {
    VuxLoader loader;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        adoptParkedLoaders();
        auto it = loaderByName_.find(name);
        if (it == loaderByName_.end()) {
            it = loaderByName_.find(familyOf(name));
        }
        if (it != loaderByName_.end()) {
            loader = it->second;
        }
    }
    if (!loader) {
        throw VuxException("Unknown middleware " + name);
    }
    std::shared_ptr<Vux> vux = loader(name, properties);
    if (!vux) {
        throw VuxException("Middleware loader made no instance for " + name);
    }
    return vux;
}

std::shared_ptr<Vux> loadVux(const std::string& name, const Properties& properties) {
    return TixFactory::getInstance().loadVux(name, properties);
}

// Loads and caches an instance under the address's scheme unless findVux already finds one for the
// scheme or its family. The given properties reach the loader only on that first load.
TixFactory& loadVuxForUri(const std::string& uriText, const Properties& properties) {
    TixFactory& factory = TixFactory::getInstance();
    const std::string scheme = UriParts::parse(uriText).scheme;
    if (!factory.findVux(scheme)) {
        factory.registerVux(scheme, factory.loadVux(scheme, properties));
    }
    return factory;
}

VuxLoaderRegistrar::VuxLoaderRegistrar(const std::string& name, VuxLoader loader) {
    // Registering through getInstance() here could build the factory before
    // the statics it needs in other translation units; the loader is parked
    // and the factory adopts it on its next use.
    std::lock_guard<std::mutex> lock(earlyMutex());
    earlyLoaders()[name] = std::move(loader);
}

}  // namespace kor::vux


