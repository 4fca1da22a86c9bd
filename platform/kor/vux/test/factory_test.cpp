/*
 * Checks address parsing and the transport factory. UriParts splits scheme, host, port, path and
 * fragment, and throws VuxException on malformed text. TixFactory is one process-wide instance
 * that hands out one shared transport per scheme, loads built-in families on first use, serves
 * families registered by prefix, and serves loaders registered during static initialisation.
 * RecordingVux records what createEntity receives, so the tests can see how createClient forwards
 * its arguments. Registrations are process-wide, so tests that change them unregister entries
 * before or after use.
 */
#include <kor/vux/TixFactory.hpp>
#include <kor/vux/UriParts.hpp>
#include <kor/vux/Vux.hpp>
#include <qeif/PowerSv.hpp>
#include <qeif/TrackSv.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using kor::vux::Properties;
using kor::vux::TixFactory;
using kor::vux::Uri;
using kor::vux::UriParts;
using kor::vux::Vux;
using kor::vux::VuxException;

namespace {

// One parsing expectation; port -1 and empty strings mark parts that are absent from the text, as
// in the dds.ps rows with an empty authority.
struct UriCase {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* fragment;
};

TEST(UriParts, SplitsMiddlewareAddresses) {
    // The IPv6 row shows that user info is dropped and the brackets are stripped from the host,
    // leaving "::1".
    const UriCase cases[] = {
        {"yrk.ps://127.0.0.1:12346/alt_sv", "yrk.ps", "127.0.0.1", 12346, "/alt_sv", ""},
        {"dds.ps:///track_sv", "dds.ps", "", -1, "/track_sv", ""},
        {"yrk.rr://127.0.0.1:12081/", "yrk.rr", "127.0.0.1", 12081, "/", ""},
        {"opc.ps://127.0.0.1:7677/#4,MAIN.a;4,MAIN.b", "opc.ps", "127.0.0.1", 7677, "/", "4,MAIN.a;4,MAIN.b"},
        {"yrk.ps://user@[::1]:5/x", "yrk.ps", "::1", 5, "/x", ""},
        {"inproc.ps:///a/b", "inproc.ps", "", -1, "/a/b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const UriParts p = UriParts::parse(c.text);
        EXPECT_EQ(p.scheme, c.scheme);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.fragment, c.fragment);
    }
    // family() is the scheme up to its dot, so here "yrk.ps" gives "yrk".
    EXPECT_EQ(UriParts::parse("yrk.ps://h:1/x").family(), "yrk");
}

TEST(UriParts, RefusesBadAddresses) {
    // Refused cases: a missing scheme, an empty scheme, a scheme starting with a digit, ports that
    // are too large or not numeric, and an unclosed IPv6 bracket.
    for (const char* text : {"no-scheme", ":x", "1yrk://h:1/", "yrk.ps://h:99999/x", "yrk.ps://h:12a/x",
                             "yrk.ps://[::1/x", "yrk.ps://h:1234567/x"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(UriParts::parse(text), VuxException);
    }
}

TEST(TixFactory, OneInstanceProcessWide) {
    EXPECT_EQ(&TixFactory::getInstance(), &TixFactory::getInstance());
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    // Eight threads race on the first lookup of inproc.ps, and each must see both of its calls
    // return the same transport, so concurrent lazy creation must not produce two instances.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (TixFactory::getInstance().getVux(std::string("inproc.ps")) ==
                TixFactory::getInstance().getVux(std::string("inproc.ps"))) {
                ++same;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(same.load(), 8);
}

TEST(TixFactory, LoadsBuiltInTransportsLazilyByScheme) {
    auto& factory = TixFactory::getInstance();
    auto yrk = factory.getVux(Uri("yrk.ps://127.0.0.1:1/x"));
    ASSERT_TRUE(yrk);
    EXPECT_EQ(yrk->getName(), "yrk.ps");
    // A different host, port and path under the same scheme reuse the instance, because transports
    // are keyed by scheme and not by address.
    EXPECT_EQ(yrk, factory.getVux(Uri("yrk.ps://127.0.0.1:2/y")));
    auto dds = factory.getVux(Uri("dds.ps:///x"));
    ASSERT_TRUE(dds);
    EXPECT_NE(dds, yrk);
}

TEST(TixFactory, UnknownSchemeIsRefused) {
    EXPECT_THROW(TixFactory::getInstance().getVux(Uri("nope.ps://h:1/x")), VuxException);
    EXPECT_THROW(kor::vux::loadVux("nope", {}), VuxException);
    EXPECT_THROW(kor::vux::loadVuxForUri("nope.ps://h:1/", {}), VuxException);
}

TEST(TixFactory, RegisteredFamilyServesItsSchemes) {
    auto& factory = TixFactory::getInstance();
    // As the track state variable counter does: load "dds", register it, look up "dds.ps:...".
    auto loaded = kor::vux::loadVux("dds", Properties{{"dds.domainId", "41"}});
    // Drops any dds.ps entry left by earlier lookups, so the lookup below can only be served
    // through the "dds" family registration.
    factory.unregisterVux("dds.ps");
    factory.registerVux("dds", loaded);
    EXPECT_EQ(factory.getVux(Uri("dds.ps:///TrackSv")), loaded);
    EXPECT_EQ(loaded->getProperties().at("dds.domainId"), "41");
    // Removes the registration so it does not persist for later tests in the process.
    factory.unregisterVux("dds");
}

// A transport whose createEntity records its arguments and returns a heap string, which
// createClient<std::string> hands back as the client; qos must hold an int, or std::any_cast
// throws.
class RecordingVux : public Vux {
public:
    using Vux::Vux;
    void* createEntity(kor::vux::EntityKind kind, const std::string&, const std::string& typeName, const Uri&,
                       const std::any& qos, const Properties& properties) override {
        lastKind = kind;
        lastType = typeName;
        lastQos = std::any_cast<int>(qos);
        lastProperties = properties;
        return new std::string("client of " + typeName);
    }
    kor::vux::EntityKind lastKind = kor::vux::EntityKind::Server;
    std::string lastType;
    int lastQos = 0;
    Properties lastProperties;
};

// Registered the way a request/reply library registers its transport.
kor::vux::VuxLoaderRegistrar testLoader("test.rr", [](const std::string& name, const Properties& properties) {
    return std::make_shared<RecordingVux>(name, properties);
});

TEST(TixFactory, LoaderRegisteredAtStartServesItsScheme) {
    auto vux = TixFactory::getInstance().getVux(Uri("test.rr://127.0.0.1:5/"));
    auto* recording = dynamic_cast<RecordingVux*>(vux.get());
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(recording->getName(), "test.rr");

    // The 3000 passed as qos reaches createEntity as a std::any holding an int, which is what
    // lastQos reads back.
    auto client = vux->createClient<std::string>("lib", "Iface", Uri("test.rr://127.0.0.1:5/"), 3000,
                                                 Properties{{"k", "v"}});
    ASSERT_TRUE(client);
    EXPECT_EQ(*client, "client of Iface");
    EXPECT_EQ(recording->lastKind, kor::vux::EntityKind::Client);
    EXPECT_EQ(recording->lastQos, 3000);
    EXPECT_EQ(recording->lastProperties.at("k"), "v");
}

TEST(TixFactory, LoadVuxForUriRegistersTheScheme) {
    auto& factory = TixFactory::getInstance();
    // Drops any instance already registered under test.rr, so loadVuxForUri has to create one that
    // carries these properties.
    factory.unregisterVux("test.rr");
    TixFactory& returned = kor::vux::loadVuxForUri("test.rr://127.0.0.1:7/", Properties{{"a", "b"}});
    EXPECT_EQ(&returned, &factory);
    auto vux = factory.findVux("test.rr");
    ASSERT_TRUE(vux);
    EXPECT_EQ(vux->getProperties().at("a"), "b");
    // A second call keeps the instance.
    kor::vux::loadVuxForUri("test.rr://127.0.0.1:7/", {});
    EXPECT_EQ(factory.findVux("test.rr"), vux);
}

TEST(Vux, RefusesWhatItDoesNotServe) {
    auto yrk = TixFactory::getInstance().getVux(std::string("yrk.ps"));
    const Uri uri("yrk.ps://127.0.0.1:1/");
    // The yrk.ps transport serves only publish/subscribe here, so creating a server or a client
    // throws.
    EXPECT_THROW(yrk->createServer<std::string>(uri), VuxException);
    EXPECT_THROW(yrk->createClient<int>("lib", "Iface", uri), VuxException);
    // Names that do not match the topic type.
    EXPECT_THROW(yrk->createPublisher<qeif::TrackSv>("qe_interfaces", "qeif::PowerSv", uri,
                                                     kor::vux::ps::qos::QoS::DEFAULT),
                 VuxException);
    // Here the type name matches but the library name does not, and that is refused too.
    EXPECT_THROW(yrk->createSubscriber<qeif::PowerSv>("other_lib", "qeif::PowerSv", uri,
                                                      kor::vux::ps::qos::QoS::DEFAULT),
                 VuxException);
}

TEST(Vux, AddressWithoutHostOrPortIsRefused) {
    auto yrk = TixFactory::getInstance().getVux(std::string("yrk.ps"));
    using Traits = kor::vux::VuxTypeTraits<qeif::TrackSv>;
    // A yrk.ps address needs a host and a port. Below, a dds.ps address with an empty path is
    // refused, and so is domain id 999.
    EXPECT_THROW(yrk->createPublisher<qeif::TrackSv>(Traits::libraryName, Traits::name, Uri("yrk.ps:///x"),
                                                     kor::vux::ps::qos::QoS::DEFAULT),
                 VuxException);
    auto dds = TixFactory::getInstance().getVux(std::string("dds.ps"));
    EXPECT_THROW(dds->createPublisher<qeif::TrackSv>(Traits::libraryName, Traits::name, Uri("dds.ps:///"),
                                                     kor::vux::ps::qos::QoS::DEFAULT),
                 VuxException);
    EXPECT_THROW(dds->createPublisher<qeif::TrackSv>(Traits::libraryName, Traits::name, Uri("dds.ps:///x"),
                                                     kor::vux::ps::qos::QoS::DEFAULT,
                                                     Properties{{"dds.domainId", "999"}}),
                 VuxException);
}

}  // namespace
