#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <kor/vux/Properties.hpp>
#include <kor/vux/Uri.hpp>

namespace kor::vux {

class Vux;

// Makes a middleware instance for a transport name.
using VuxLoader = std::function<std::shared_ptr<Vux>(const std::string& name, const Properties& properties)>;

// The process-wide middleware factory: middleware instances by address
// scheme. getVux looks an address's scheme up among the registered instances
// exactly ("yrk.ps"), then by its family, the part before the first '.'
// ("yrk"), so an instance registered as "dds" serves "dds.ps:///..."
// addresses. A scheme that no instance serves is served by the transport
// loader of that scheme (or else of its family), whose instance is registered
// under the scheme on first use. Built-in loaders: "yrk.ps" (also "yrk"),
// "dds.ps" (also "dds") and "inproc.ps" (also "inproc"). Other libraries add
// theirs with registerLoader (request/reply: "yrk.rr"; data access: "opc.ps").
//
// All members are safe to call from several threads.
class TixFactory {
public:
    static TixFactory& getInstance();

    // The instance serving `uri`'s scheme. Throws VuxException when no
    // instance and no loader serves it.
    std::shared_ptr<Vux> getVux(const Uri& uri);
    // The same for an address given as text, or for a bare scheme ("yrk.ps").
    std::shared_ptr<Vux> getVux(const std::string& uriOrScheme);

    // Serves `name` (a scheme or a family) with `vux` from now on, replacing
    // any instance registered under the name.
    void registerVux(const std::string& name, std::shared_ptr<Vux> vux);
    // The instance registered for `uriOrScheme` (exact scheme, then family),
    // or null; never loads.
    std::shared_ptr<Vux> findVux(const std::string& uriOrScheme);
    // Forgets the instance registered under `name`; true if there was one.
    bool unregisterVux(const std::string& name);

    // Adds (or replaces) the loader for a transport name.
    void registerLoader(const std::string& name, VuxLoader loader);
    // A new instance from the loader for `name` (exact, then family). Not
    // registered. Throws VuxException for an unknown name.
    std::shared_ptr<Vux> loadVux(const std::string& name, const Properties& properties);

    ~TixFactory();
    TixFactory(const TixFactory&) = delete;
    TixFactory& operator=(const TixFactory&) = delete;

private:
    TixFactory();
    std::shared_ptr<Vux> lookupOrLoad(const std::string& scheme);
    void adoptParkedLoaders();  // caller holds mutex_

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Vux>> vuxByScheme;
    std::map<std::string, VuxLoader> loaderByName_;
};

// A new middleware instance of transport `name` (see TixFactory::loadVux).
std::shared_ptr<Vux> loadVux(const std::string& name, const Properties& properties);

// Makes sure the transport that serves `uriText`'s scheme is loaded and
// registered under that scheme, and returns the factory to ask for it.
// Throws VuxException for an address without a scheme or an unknown one.
TixFactory& loadVuxForUri(const std::string& uriText, const Properties& properties);

// Registers a loader at static-initialisation time:
//   static kor::vux::VuxLoaderRegistrar reg("yrk.rr", [](auto& n, auto& p) {...});
struct VuxLoaderRegistrar {
    VuxLoaderRegistrar(const std::string& name, VuxLoader loader);
};

}  // namespace kor::vux
