/*
 * A tracer provider that records each span it starts in one list, kept under a mutex. Tracers and
 * spans hold a shared pointer back to the provider. Each span writes its end flag and its
 * attributes into its own entry of that list, found by position. spans() returns a copy, so a test
 * can inspect the records while code goes on starting spans. The provider must be owned by a
 * std::shared_ptr before GetTracer is called, because each tracer it hands out is given
 * shared_from_this().
 */
#pragma once

// A tracer provider that keeps every span it starts, for tests that look at
// which spans a piece of code opened, under which parent, and whether it
// closed them.
//
//     auto recorder = std::make_shared<tracing::testing::RecordingTracerProvider>();
//     opentelemetry::trace::Provider::SetTracerProvider(recorder);
//     auto outer = recorder->GetTracer("test")->StartSpan("outer");
//     auto scope = opentelemetry::trace::Tracer::WithActiveSpan(outer);
//     ... code under test ...
//     recorder->spans();   // the outer span, then the ones the code started

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opentelemetry/trace/span.h>

namespace tracing::testing {

// A plain copy of what was recorded for one span. The ids are lower-case hex, as RecordingTracer
// makes them.
struct RecordedSpan {
    std::string tracerName;
    std::string name;
    // 32 hex digits, either taken from the parent or drawn from randomHex(16); spanId holds 16
    // digits from randomHex(8).
    std::string traceId;
    std::string spanId;
    std::string parentSpanId;  // empty for a root span
    opentelemetry::trace::SpanKind kind = opentelemetry::trace::SpanKind::kInternal;
    // The attributes set on the span, in the order they were set.
    std::vector<std::pair<std::string, std::string>> attributes;
    // Set by End; it stays false for a span that is never ended, which lets a test tell open spans
    // from closed ones.
    bool ended = false;
};

class RecordingTracerProvider : public opentelemetry::trace::TracerProvider,
                                public std::enable_shared_from_this<RecordingTracerProvider> {
public:
    // Each call makes a new tracer, but every tracer shares this provider's single list. The
    // version and schema URL are ignored.
    opentelemetry::nostd::shared_ptr<opentelemetry::trace::Tracer> GetTracer(
        opentelemetry::nostd::string_view name, opentelemetry::nostd::string_view = "",
        opentelemetry::nostd::string_view = "") override {
        return std::make_shared<RecordingTracer>(shared_from_this(), std::string(name));
    }

    // A snapshot of the spans started so far, in start order.
    std::vector<RecordedSpan> spans() const {
        // Taken so that the copy is never made while a tracer appends or a span writes its entry.
        std::lock_guard<std::mutex> lock(mutex_);
        return spans_;
    }

private:
    // Holds an index into spans_ rather than a pointer, because a later push_back may reallocate
    // the vector.
    class RecordingSpan : public opentelemetry::trace::Span {
    public:
        RecordingSpan(std::shared_ptr<RecordingTracerProvider> owner, std::size_t index,
                      opentelemetry::trace::SpanContext context)
            : owner_(std::move(owner)), index_(index), context_(std::move(context)) {}
        // Only sets the flag, so calling End more than once leaves the same record.
        void End(const opentelemetry::trace::EndSpanOptions& = {}) override {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            owner_->spans_[index_].ended = true;
        }
        opentelemetry::trace::SpanContext GetContext() const override { return context_; }
        bool IsRecording() const override { return true; }
        // A key that is set twice appears twice, in the order the calls were made.
        void SetAttribute(std::string_view key, std::string_view value) override {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            owner_->spans_[index_].attributes.emplace_back(std::string(key), std::string(value));
        }

    private:
        // Keeps the provider, and with it the record list, alive for as long as the span exists.
        std::shared_ptr<RecordingTracerProvider> owner_;
        std::size_t index_;
        opentelemetry::trace::SpanContext context_;
    };

    class RecordingTracer : public opentelemetry::trace::Tracer {
    public:
        RecordingTracer(std::shared_ptr<RecordingTracerProvider> owner, std::string name)
            : owner_(std::move(owner)), name_(std::move(name)) {}
        // With a valid parent, the new span joins the parent's trace and records the parent's span
        // id. Without one, it starts a new trace with an empty parent id. For example, a child of
        // the "outer" span gets outer's traceId and has outer's spanId as its parentSpanId.
        opentelemetry::nostd::shared_ptr<opentelemetry::trace::Span> StartSpan(
            opentelemetry::nostd::string_view name, const opentelemetry::trace::StartSpanOptions& options = {}) override {
            RecordedSpan record;
            record.tracerName = name_;
            record.name = std::string(name);
            record.kind = options.kind;
            record.traceId = options.parent.IsValid() ? options.parent.trace_id() : randomHex(16);
            record.parentSpanId = options.parent.IsValid() ? options.parent.span_id() : std::string();
            record.spanId = randomHex(8);
            opentelemetry::trace::SpanContext context(record.traceId, record.spanId, true);
            // The index is read under the same lock as the push_back, so spans started at the same
            // time on different threads always get distinct slots.
            std::size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(owner_->mutex_);
                index = owner_->spans_.size();
                owner_->spans_.push_back(record);
            }
            return std::make_shared<RecordingSpan>(owner_, index, context);
        }

    private:
        std::shared_ptr<RecordingTracerProvider> owner_;
        std::string name_;
    };

    // Gives two lower-case hex digits per byte, so randomHex(16) has 32 characters and
    // randomHex(8) has 16, the lengths SpanContext::IsValid requires. For example, a byte of 10
    // becomes "0a".
    static std::string randomHex(std::size_t bytes) {
        // One engine per thread, seeded once per thread, so drawing numbers needs no lock.
        thread_local std::mt19937_64 engine{std::random_device{}()};
        std::string out;
        // Room for two hex digits and the terminating null byte that snprintf writes.
        char digits[3];
        for (std::size_t i = 0; i < bytes; ++i) {
            std::snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned>(engine() & 0xffu));
            out += digits;
        }
        return out;
    }

    // Mutable so that the const spans() can lock it. It guards spans_ for every tracer and span of
    // this provider.
    mutable std::mutex mutex_;
    std::vector<RecordedSpan> spans_;
};

}  // namespace tracing::testing
