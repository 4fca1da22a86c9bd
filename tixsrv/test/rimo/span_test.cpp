// The child tracing span of a write: the client's own function, on a
// tracer provider that records every span it starts.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opentelemetry/trace/provider.h>
#include <tracing/RecordingTracerProvider.hpp>

#include "rimoTestSupport.hpp"

namespace {

namespace trace = opentelemetry::trace;
using kor::rimo::TixRimoUtil;
using tracing::testing::RecordedSpan;

// The client's in-memory store and configuration service, and a recording
// tracer provider with a caller's span (not yet active).
class ChildSpan : public rimotest::RimoTest {
protected:
    void SetUp() override {
        RimoTest::SetUp();
        recorder = std::make_shared<tracing::testing::RecordingTracerProvider>();
        trace::Provider::SetTracerProvider(recorder);
        outer = recorder->GetTracer("caller")->StartSpan("outer");
    }
    void TearDown() override {
        trace::Provider::SetTracerProvider(nullptr);
        RimoTest::TearDown();
    }

    static std::string contextOf(const RecordedSpan& span) {
        return "00-" + span.traceId + "-" + span.spanId + "-01";
    }

    std::shared_ptr<tracing::testing::RecordingTracerProvider> recorder;
    std::shared_ptr<trace::Span> outer;
};

TEST_F(ChildSpan, WithoutAnActiveSpanNothingIsStarted) {
    EXPECT_EQ(TixRimoUtil::CreateChildSpanContextIfActiveSpan("rimoClientCpp", "RIMO::write", "/kor/x"), "");
    // The outer span was started but never made active.
    EXPECT_EQ(recorder->spans().size(), 1u);
}

TEST_F(ChildSpan, IsAClosedChildOfTheActiveSpanNamedAfterThePath) {
    struct Case {
        const char* detail;
        trace::SpanKind kind;  // plays no part in the result
        const char* name;
    };
    const Case cases[] = {
        {"/kor/gan/trackest/mon/state", trace::SpanKind::kClient, "RIMO::write(/kor/gan/trackest/mon/state)"},
        {"/kor/gan/trackest/mon/state", trace::SpanKind::kServer, "RIMO::write(/kor/gan/trackest/mon/state)"},
        {"", trace::SpanKind::kClient, "RIMO::write()"},
    };
    auto scope = trace::Tracer::WithActiveSpan(outer);
    std::vector<std::string> contexts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        const std::string context =
            TixRimoUtil::CreateChildSpanContextIfActiveSpan("rimoClientCpp", "RIMO::write", c.detail, c.kind);
        const auto spans = recorder->spans();
        const RecordedSpan& parent = spans.front();
        const RecordedSpan& child = spans.back();
        ASSERT_EQ(spans.size(), contexts.size() + 2);
        EXPECT_EQ(child.name, c.name);
        EXPECT_EQ(child.tracerName, "rimoClientCpp");
        EXPECT_EQ(child.traceId, parent.traceId);
        EXPECT_EQ(child.parentSpanId, parent.spanId);
        EXPECT_EQ(child.kind, trace::SpanKind::kInternal);
        EXPECT_TRUE(child.attributes.empty());
        EXPECT_TRUE(child.ended) << "the span is ended before its context is used";
        EXPECT_EQ(context, contextOf(child));
        contexts.push_back(context);
    }
    // Every call has a span of its own; the caller's span stays open.
    EXPECT_NE(contexts[0], contexts[1]);
    EXPECT_FALSE(recorder->spans().front().ended);
    // The caller's span is still the active one.
    EXPECT_EQ(trace::Tracer::GetCurrentSpan(), outer);
}

TEST_F(ChildSpan, TheActiveSpanBelongsToItsThread) {
    auto scope = trace::Tracer::WithActiveSpan(outer);
    std::string other = "unset";
    std::thread([&] {
        other = TixRimoUtil::CreateChildSpanContextIfActiveSpan("rimoClientCpp", "RIMO::write", "/x");
    }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(recorder->spans().size(), 1u);
}

TEST_F(ChildSpan, AWriteInsideTheSpanCarriesTheContextOfItsChild) {
    auto point = create<double>("tix.rimo:/s/p", 1.0);
    {
        auto scope = trace::Tracer::WithActiveSpan(outer);
        point->WriteValue(2.0, 1, kor::rimo::TixRimoDpQuality(0), false);
    }
    const auto spans = recorder->spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].name, "RIMO::write(/s/p)");
    EXPECT_EQ(spans[1].tracerName, "rimoClientCpp");
    EXPECT_EQ(spans[1].parentSpanId, spans[0].spanId);
    EXPECT_TRUE(spans[1].ended);
    auto stored = store->ReadValue("/s/p");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->tracingContext, contextOf(spans[1]));
}

}  // namespace
