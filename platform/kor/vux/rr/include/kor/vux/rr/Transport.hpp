#pragma once
// The "yrk.rr" transport as a middleware instance of the factory.
//
// Linking this library registers a loader for "yrk.rr" with
// kor::vux::TixFactory, so getVux("yrk.rr://HOST:PORT/") gives an instance
// whose createServer<rr::Server>(uri) binds a server and whose createClient
// makes a client: of type kor::vux::rr::Client for the type name
// "kor::vux::rr::Client", or a proxy registered with registerProxyFactory.

#include <any>
#include <functional>
#include <memory>
#include <string>

#include <kor/vux/Properties.hpp>
#include <kor/vux/Uri.hpp>

namespace kor::vux {
class Vux;
}

namespace kor::vux::rr {

// Makes a client object for an interface; returns it as the interface's type
// converted to void* (see Vux::createEntity).
using ProxyFactory = std::function<void*(const Uri& uri, const std::any& qos, const Properties& properties)>;

void registerProxyFactory(const std::string& typeName, ProxyFactory factory);

// A new "yrk.rr" middleware instance (what the registered loader returns).
std::shared_ptr<kor::vux::Vux> makeRrVux(const std::string& name, const Properties& properties);

// Registers the loader again (for programs whose linker dropped the static
// registration); harmless when it is there.
void registerTransport();

} // namespace kor::vux::rr
