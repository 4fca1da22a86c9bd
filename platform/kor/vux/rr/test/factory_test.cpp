// The "yrk.rr" scheme through the middleware factory.
#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>
#include <kor/vux/rr/Client.hpp>
#include <kor/vux/rr/Server.hpp>
#include <kor/vux/rr/Transport.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace kor::vux;

class Hello : public rr::RrEntity {
public:
    future<std::string> rrDispatch(const std::string& op, const rr::Arguments& args) override {
        if (op != "Hello") throw rr::UnknownOperation(op);
        return rr::readyReply("hello " + args.text(0));
    }
};

TEST(RrFactory, ServerAndClientThroughTheFactory) {
    auto vux = TixFactory::getInstance().getVux(std::string("yrk.rr://127.0.0.1:0/"));
    ASSERT_TRUE(vux);
    std::unique_ptr<rr::Server> server = vux->createServer<rr::Server>(Uri("yrk.rr://127.0.0.1:0/"));
    ASSERT_TRUE(server);
    server->registerService("Greeter", std::make_shared<Hello>(), "test", "Hello");
    const std::string uri = "yrk.rr://127.0.0.1:" + std::to_string(server->getPort()) + "/";
    std::vector<rr::qos::ReplyTime> qos{rr::qos::ReplyTime(2000)};
    auto client = vux->createClient<rr::Client>("kor_vux_rr", "kor::vux::rr::Client", Uri(uri), qos);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->request("Greeter", "Hello", {std::string("world")}), "hello world");
    EXPECT_THROW(vux->createClient<rr::Client>("x", "qeif::Unknown", Uri(uri)), VuxException);
}

} // namespace
