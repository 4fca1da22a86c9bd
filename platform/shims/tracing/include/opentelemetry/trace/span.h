#pragma once

// The subset of the tracing API this system uses: spans, tracers, the
// process-wide tracer provider and the span that is active on a thread.
// The default provider records nothing; a test or a deployment installs
// its own with Provider::SetTracerProvider.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opentelemetry/nostd/shared_ptr.h>

namespace opentelemetry::trace {

enum class SpanKind {
    kInternal,
    kServer,
    kClient,
    kProducer,
    kConsumer,
};

struct EndSpanOptions {};

// Identity of a span: 32 and 16 lower-case hex digits; empty when invalid.
class SpanContext {
public:
    SpanContext() = default;
    SpanContext(std::string traceId, std::string spanId, bool sampled = true)
        : traceId_(std::move(traceId)), spanId_(std::move(spanId)), sampled_(sampled) {}
    static SpanContext GetInvalid() { return SpanContext(); }
    bool IsValid() const { return traceId_.size() == 32 && spanId_.size() == 16; }
    const std::string& trace_id() const { return traceId_; }
    const std::string& span_id() const { return spanId_; }
    bool IsSampled() const { return sampled_; }

private:
    std::string traceId_;
    std::string spanId_;
    bool sampled_ = false;
};

class Span {
public:
    virtual ~Span() = default;
    virtual void End(const EndSpanOptions& options = {}) = 0;
    virtual SpanContext GetContext() const = 0;
    virtual bool IsRecording() const = 0;
    virtual void SetAttribute(std::string_view /*key*/, std::string_view /*value*/) {}
};

struct StartSpanOptions {
    SpanKind kind = SpanKind::kInternal;
    // Parent of the new span; without one the tracer starts a new trace.
    SpanContext parent;
};

class Scope;

namespace detail {
// The spans made active on this thread, innermost last.
inline std::vector<std::shared_ptr<Span>>& activeSpans() {
    thread_local std::vector<std::shared_ptr<Span>> spans;
    return spans;
}
}  // namespace detail

// Makes a span the active one of this thread until it is destroyed.
// Scopes end in reverse order of their making, on the thread that made them.
class Scope {
public:
    explicit Scope(std::shared_ptr<Span> span) : active_(span != nullptr) {
        if (active_) {
            detail::activeSpans().push_back(std::move(span));
        }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope(Scope&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    Scope& operator=(Scope&&) = delete;
    ~Scope() {
        if (active_ && !detail::activeSpans().empty()) {
            detail::activeSpans().pop_back();
        }
    }

private:
    bool active_;
};

class Tracer {
public:
    virtual ~Tracer() = default;
    virtual nostd::shared_ptr<Span> StartSpan(nostd::string_view name, const StartSpanOptions& options = {}) = 0;

    // The span active on this thread; empty when there is none.
    static nostd::shared_ptr<Span> GetCurrentSpan() {
        const auto& spans = detail::activeSpans();
        return spans.empty() ? nullptr : spans.back();
    }
    static Scope WithActiveSpan(const nostd::shared_ptr<Span>& span) { return Scope(span); }
};

class TracerProvider {
public:
    virtual ~TracerProvider() = default;
    virtual nostd::shared_ptr<Tracer> GetTracer(nostd::string_view name, nostd::string_view version = "",
                                                nostd::string_view schema_url = "") = 0;
};

// Records nothing; it carries its parent's identity so that a trace that
// passes through it is not cut.
class NoopSpan : public Span {
public:
    explicit NoopSpan(SpanContext context = SpanContext::GetInvalid()) : context_(std::move(context)) {}
    void End(const EndSpanOptions& = {}) override {}
    SpanContext GetContext() const override { return context_; }
    bool IsRecording() const override { return false; }

private:
    SpanContext context_;
};

class NoopTracer : public Tracer {
public:
    nostd::shared_ptr<Span> StartSpan(nostd::string_view, const StartSpanOptions& options = {}) override {
        return std::make_shared<NoopSpan>(options.parent);
    }
};

class NoopTracerProvider : public TracerProvider {
public:
    nostd::shared_ptr<Tracer> GetTracer(nostd::string_view, nostd::string_view = "", nostd::string_view = "") override {
        static const auto tracer = std::make_shared<NoopTracer>();
        return tracer;
    }
};

// The process-wide tracer provider.
class Provider {
public:
    static nostd::shared_ptr<TracerProvider> GetTracerProvider() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().provider;
    }
    // Installs a provider; null restores the default one.
    static void SetTracerProvider(const nostd::shared_ptr<TracerProvider>& provider) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().provider = provider ? provider : std::make_shared<NoopTracerProvider>();
    }

private:
    struct State {
        std::mutex mutex;
        nostd::shared_ptr<TracerProvider> provider = std::make_shared<NoopTracerProvider>();
    };
    static State& state() {
        static State instance;
        return instance;
    }
};

}  // namespace opentelemetry::trace
