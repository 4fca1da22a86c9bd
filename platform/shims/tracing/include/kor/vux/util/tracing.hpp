#pragma once

// The middleware's tracing utilities over the tracing API: which span is
// current on a thread, starting spans for a service, and the text form of a
// span's context that travels with a message ("00-<trace id>-<span id>-01").

#include <memory>
#include <string>

#include <opentelemetry/trace/span.h>

namespace kor::vux::util::tracing {

class ScopeManager {
public:
    // The span active on the calling thread; empty when there is none or
    // when it has no valid identity.
    std::shared_ptr<opentelemetry::trace::Span> getCurrentSpan() const {
        auto span = opentelemetry::trace::Tracer::GetCurrentSpan();
        if (span && !span->GetContext().IsValid()) {
            return nullptr;
        }
        return span;
    }
    // Makes span the current one of this thread while the scope lives.
    opentelemetry::trace::Scope activateSpan(const std::shared_ptr<opentelemetry::trace::Span>& span) const {
        return opentelemetry::trace::Scope(span);
    }
};

class ScopeManagerFactory {
public:
    static std::shared_ptr<ScopeManager> getScopeManager() {
        static const auto manager = std::make_shared<ScopeManager>();
        return manager;
    }
};

// Starts a span of the service's tracer. With newTrace false the span is a
// child of the thread's current span (a root when there is none); with
// newTrace true it begins a trace of its own. Returns empty when the
// provider has no tracer for the service.
inline std::shared_ptr<opentelemetry::trace::Span> startSpan(const std::string& serviceName, const std::string& spanName,
                                                             bool newTrace) {
    auto provider = opentelemetry::trace::Provider::GetTracerProvider();
    auto tracer = provider ? provider->GetTracer(serviceName, "", "") : nullptr;
    if (!tracer) {
        return nullptr;
    }
    opentelemetry::trace::StartSpanOptions options;
    if (!newTrace) {
        if (auto current = ScopeManagerFactory::getScopeManager()->getCurrentSpan()) {
            options.parent = current->GetContext();
        }
    }
    return tracer->StartSpan(spanName, options);
}

// The span's context as text; empty for no span or one without a valid identity.
inline std::string serializeSpan(const std::shared_ptr<opentelemetry::trace::Span>& span) {
    if (!span) {
        return std::string();
    }
    const auto context = span->GetContext();
    if (!context.IsValid()) {
        return std::string();
    }
    return "00-" + context.trace_id() + "-" + context.span_id() + (context.IsSampled() ? "-01" : "-00");
}

}  // namespace kor::vux::util::tracing
