/*
 * Google Test checks of the tracing glue and of the tracing shims. childContextIfActive acts like
 * a caller of the utility tracing API: it starts, serializes and ends a child span only when a
 * span is active on the calling thread. The Tracing fixture installs a fresh
 * RecordingTracerProvider for each test, so the tests can check names, parents, trace ids and end
 * flags. The TracingDefault tests run against the no-op default provider. The remaining tests pin
 * down scope nesting, the thread-local active span and attribute recording.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kor/vux/util/tracing.hpp>
#include <opentelemetry/trace/provider.h>
#include <tracing/RecordingTracerProvider.hpp>

namespace {

namespace trace = opentelemetry::trace;
namespace vuxtracing = kor::vux::util::tracing;

// What the live-value database client does before a write: a child span
// "RIMO::write(<path>)" when a span is active, nothing otherwise.
std::string childContextIfActive(const std::string& path) {
    // Stays empty when no child span is started, and the tests compare against that empty string.
    std::string result;
    auto tracer = trace::Provider::GetTracerProvider()->GetTracer("rimoClientCpp", "", "");
    auto current = vuxtracing::ScopeManagerFactory::getScopeManager()->getCurrentSpan();
    // A child is made only when both a tracer and an active span exist, so with nothing active the
    // recorder sees no span at all.
    if (tracer && current) {
        auto span = vuxtracing::startSpan("rimoClientCpp", "RIMO::write(" + path + ")", false);
        result = vuxtracing::serializeSpan(span);
        // Ended at once, so each call leaves one closed child behind.
        span->End();
    }
    return result;
}

// Each test gets its own recorder. TearDown passes null, which restores the no-op default, so
// later tests, including those outside this fixture, never write into an old recorder.
class Tracing : public ::testing::Test {
protected:
    void SetUp() override {
        recorder_ = std::make_shared<tracing::testing::RecordingTracerProvider>();
        trace::Provider::SetTracerProvider(recorder_);
    }
    void TearDown() override { trace::Provider::SetTracerProvider(nullptr); }
    std::shared_ptr<tracing::testing::RecordingTracerProvider> recorder_;
};

TEST_F(Tracing, NoActiveSpanStartsNothing) {
    // Nothing is active here because every scope opened by an earlier test has ended with it.
    EXPECT_EQ(vuxtracing::ScopeManagerFactory::getScopeManager()->getCurrentSpan(), nullptr);
    EXPECT_EQ(childContextIfActive("/kor/x"), "");
    EXPECT_TRUE(recorder_->spans().empty());
}

TEST_F(Tracing, ActiveSpanGetsAClosedChildPerWrite) {
    // Started through the recorder, this becomes spans[0]; each later call to childContextIfActive
    // inside the scope adds one child after it.
    auto outer = recorder_->GetTracer("caller")->StartSpan("outer");
    std::string first, second;
    {
        auto scope = trace::Tracer::WithActiveSpan(outer);
        first = childContextIfActive("/kor/gan/trackest/mon/state");
        second = childContextIfActive("/kor/gan/trackest/mon/state");
    }
    // The scope has ended: nothing is active any more.
    EXPECT_EQ(childContextIfActive("/kor/x"), "");

    const auto spans = recorder_->spans();
    // The outer span plus one child per call made inside the scope; the call after the scope adds
    // none.
    ASSERT_EQ(spans.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(spans[i].name, "RIMO::write(/kor/gan/trackest/mon/state)");
        EXPECT_EQ(spans[i].tracerName, "rimoClientCpp");
        EXPECT_EQ(spans[i].traceId, spans[0].traceId);
        EXPECT_EQ(spans[i].parentSpanId, spans[0].spanId);
        EXPECT_TRUE(spans[i].ended);
    }
    EXPECT_NE(spans[1].spanId, spans[2].spanId);
    // The serialized form the tests expect is "00-", the trace id, "-", the span id, then "-01".
    // It carries the child's own span id, not the outer span's.
    EXPECT_EQ(first, "00-" + spans[1].traceId + "-" + spans[1].spanId + "-01");
    EXPECT_EQ(second, "00-" + spans[2].traceId + "-" + spans[2].spanId + "-01");
    // The test never ends the outer span, and the recorder reflects exactly that.
    EXPECT_FALSE(spans[0].ended);
}

// An empty path still produces a span; only its name is affected.
TEST_F(Tracing, EmptyPathGivesEmptyParentheses) {
    auto outer = recorder_->GetTracer("caller")->StartSpan("outer");
    auto scope = trace::Tracer::WithActiveSpan(outer);
    EXPECT_FALSE(childContextIfActive("").empty());
    EXPECT_EQ(recorder_->spans().back().name, "RIMO::write()");
}

TEST_F(Tracing, ActiveSpanBelongsToItsThread) {
    auto outer = recorder_->GetTracer("caller")->StartSpan("outer");
    auto scope = trace::Tracer::WithActiveSpan(outer);
    // Starts as "unset" so that an empty result proves the thread actually ran the call.
    std::string other = "unset";
    // The active-span list is thread_local, so the new thread starts with no active span even
    // though this thread has one.
    std::thread([&] { other = childContextIfActive("/x"); }).join();
    EXPECT_EQ(other, "");
}

TEST_F(Tracing, RecorderKeepsTheAttributesOfEachSpan) {
  auto a = recorder_->GetTracer("t")->StartSpan("a");
  auto b = recorder_->GetTracer("t")->StartSpan("b");
  a->SetAttribute("db.key", "/kor/x");
  a->SetAttribute("db.op", "write");
  const auto spans = recorder_->spans();
  using Attributes = std::vector<std::pair<std::string, std::string>>;
  // Attributes land on the span they were set on, in the order they were set; span b, left
  // untouched, has none.
  EXPECT_EQ(spans[0].attributes, (Attributes{{"db.key", "/kor/x"}, {"db.op", "write"}}));
  EXPECT_TRUE(spans[1].attributes.empty());
}

TEST_F(Tracing, NestedScopesRestoreTheOuterSpan) {
    auto a = recorder_->GetTracer("t")->StartSpan("a");
    auto b = recorder_->GetTracer("t")->StartSpan("b");
    auto scopeA = trace::Tracer::WithActiveSpan(a);
    {
        auto scopeB = trace::Tracer::WithActiveSpan(b);
        // Scopes form a stack per thread, and the innermost one is current.
        EXPECT_EQ(trace::Tracer::GetCurrentSpan(), b);
    }
    // Destroying scopeB removed only b from the stack, so a is current again.
    EXPECT_EQ(trace::Tracer::GetCurrentSpan(), a);
}

// This test has no fixture, so it installs the default provider itself. The no-op provider still
// hands out a non-null tracer.
TEST(TracingDefault, DefaultProviderRecordsNothingAndKeepsTheCallersTrace) {
    trace::Provider::SetTracerProvider(nullptr);
    auto tracer = trace::Provider::GetTracerProvider()->GetTracer("rimoClientCpp");
    ASSERT_NE(tracer, nullptr);
    EXPECT_EQ(childContextIfActive("/x"), "");

    // A caller's span from elsewhere: the no-op child carries its identity on.
    auto callers = std::make_shared<trace::NoopSpan>(
        trace::SpanContext("0123456789abcdef0123456789abcdef", "0123456789abcdef"));
    auto scope = trace::Tracer::WithActiveSpan(callers);
    // The no-op tracer gives its child the parent's context, and SpanContext is sampled by
    // default, so the serialized text repeats the caller's ids and ends in "-01".
    EXPECT_EQ(childContextIfActive("/x"), "00-0123456789abcdef0123456789abcdef-0123456789abcdef-01");
}

TEST(TracingDefault, SerializeOfNothingIsEmpty) {
    // A null span and a span with an invalid (empty) context must both serialize to an empty
    // string.
    EXPECT_EQ(vuxtracing::serializeSpan(nullptr), "");
    EXPECT_EQ(vuxtracing::serializeSpan(std::make_shared<trace::NoopSpan>()), "");
}

}  // namespace
