/*
 * Gives every test a fresh in-memory store and configuration service wired into the client,
 * default global write and formula-check flags, and a log capture on the client's two loggers.
 * Tests then build their state through the helpers: `create` makes points, `saveMetadata` stores
 * metadata instances, and `editDescription` rewrites a stored description behind the client's
 * back. Results are read back from the store's announcements, split by channel, and from the
 * captured records. `SetUp` must run before any helper because it assigns `store`, `config` and
 * `capture`, and `TearDown` detaches the capture and restores the flags for the next test.
 */
#pragma once

// Test support: an in-memory store and configuration service behind the
// client, metadata helpers and a log capture.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <kor/config/TixConfig.hpp>
#include <kor/rimo/memoryStore.hpp>
#include <kor/rimo/rimoBackend.hpp>
#include <kor/rimo/tixRimoSerializationUtil.hpp>

#include <tixRimo.hpp>

namespace rimotest {

// `level` holds the numeric log4cplus level, which the constants below are compared against.
struct LogRecord {
    int level;
    std::string text;
};

// Records are guarded by `m_`, since log events may arrive from other threads; `records()` returns
// a copy, so `has` and `hasContaining` scan without holding the lock.
class CaptureAppender : public log4cplus::Appender {
public:
    CaptureAppender() = default;
    // log4cplus requires derived appenders to call `destructorImpl` from their destructor.
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}
    std::vector<LogRecord> records() const {
        std::lock_guard<std::mutex> lock(m_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_);
        records_.clear();
    }
    // True only when some record has both this exact level and this exact whole message.
    bool has(int level, const std::string& text) const {
        for (const auto& r : records())
            if (r.level == level && r.text == text) return true;
        return false;
    }
    // A substring match, for messages whose tail varies, such as a generated lock id.
    bool hasContaining(int level, const std::string& part) const {
        for (const auto& r : records())
            if (r.level == level && r.text.find(part) != std::string::npos) return true;
        return false;
    }

protected:
    // log4cplus calls this once for each event; only the level and the message text are kept.
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(m_);
        records_.push_back({event.getLogLevel(), event.getMessage()});
    }

private:
    mutable std::mutex m_;
    std::vector<LogRecord> records_;
};

// These equal log4cplus's numeric TRACE, DEBUG, WARN and ERROR levels, so they match
// `getLogLevel()` values directly.
inline constexpr int TRACE = 0;
inline constexpr int DEBUG = 10000;
inline constexpr int WARN = 30000;
inline constexpr int ERROR = 40000;

// Every test starts with a fresh memory store, a fresh configuration
// service, the default settings and a log capture on the client's loggers.
class RimoTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<kor::rimo::MemoryStore>();
        kor::rimo::InstallStore(store);
        config = std::make_shared<kor::config::TixMemoryConfigService>();
        kor::config::TixConfigClient::SetService(config);
        auto& g = kor::rimo::TixRimoGlobal::GetGlobalFactory();
        g.writeEnabled = true;
        // Formula checking is off by default; tests that need it switch it on and must switch it
        // off again.
        g.formulaCheckEnabled = false;
        // Relative URIs such as "/w/other" in the tests are resolved against this base.
        kor::rimo::TixRimoUtil::SetRelativeUriBase("tix.rimo:/");
        capture = log4cplus::SharedAppenderPtr(new CaptureAppender());
        for (const char* name : {"kor.rimo", "kor.rimo.datapoint"}) {
            auto logger = log4cplus::Logger::getInstance(name);
            // Removing old appenders first stops captures from earlier tests piling up; turning
            // additivity off keeps events out of the parents' appenders, and the TRACE level
            // records everything.
            logger.removeAllAppenders();
            logger.addAppender(capture);
            logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
            logger.setAdditivity(false);
        }
    }
    void TearDown() override {
        for (const char* name : {"kor.rimo", "kor.rimo.datapoint"}) {
            log4cplus::Logger::getInstance(name).removeAllAppenders();
        }
        // The flags are restored so that a test that changed them does not affect the next one.
        kor::rimo::TixRimoGlobal::GetGlobalFactory().writeEnabled = true;
        kor::rimo::TixRimoGlobal::GetGlobalFactory().formulaCheckEnabled = false;
    }

    // The cast holds because `capture` is always the `CaptureAppender` made in `SetUp`.
    CaptureAppender& logs() { return static_cast<CaptureAppender&>(*capture); }

    // Stores a metadata instance of type T.
    template <typename T>
    std::shared_ptr<kor::config::classes::meta::MdRimo<T>> saveMetadata(const std::string& name,
                                                                        const std::string& formula = "",
                                                                        bool withFormulaField = false) {
        auto md = std::make_shared<kor::config::classes::meta::MdRimo<T>>();
        md->setInstanceName(name);
        md->setInstanceVersion(1);
        // A formula field is added only when one is asked for or the formula is non-empty, so the
        // default instance has no formula field.
        if (withFormulaField || !formula.empty()) setField(*md, "formula", formula);
        kor::config::TixConfigClient::SaveOrUpdateMetadata("redis", md);
        return md;
    }
    static void setField(kor::config::TixDataPointMetadataBase& md, const std::string& field, const std::string& v) {
        std::shared_ptr<kor::config::TixDataPointMetadataBase> text =
            std::make_shared<kor::config::MdBase<std::string>>();
        // The field is stored in the config record with a string-typed `MdBase` as its own
        // metadata.
        md.configRecord->setValue<std::string>(field, v, text);
    }

    // Creates a point from a value (the write adapter's way).
    template <typename T>
    std::shared_ptr<kor::rimo::TixRimoDataPoint<T>> create(const std::string& uri, const T& value) {
        kor::rimo::TixRimo rimo;
        return rimo.CreateDataPointByValue<T>(kor::vux::Uri(uri), value, kor::rimo::TixRimoDpQuality(0));
    }

    // The configuration URI of a point's description.
    static kor::vux::Uri descriptionUri(const std::string& path) {
        return kor::vux::Uri("tix.config://redis/rimo/datapoints" + path);
    }

    // True when the point at `path` has a stored description.
    bool described(const std::string& path) {
        try {
            // Absence can show either as a null result or as `TixPathNotFound`; both count as not
            // described.
            return kor::config::TixConfigClient::RetrieveConfig(descriptionUri(path), -1) != nullptr;
        } catch (const kor::config::TixPathNotFound&) {
            return false;
        }
    }

    // Changes the stored description of a point.
    void editDescription(const std::string& path,
                         const std::function<void(kor::config::classes::TixRimoDataPointInfo&)>& edit) {
        const kor::vux::Uri u = descriptionUri(path);
        auto info = kor::config::TixConfigClient::GetConfigData<kor::config::classes::TixRimoDataPointInfo>(u, -1);
        // A failed `ASSERT_TRUE` returns only from this helper; the calling test continues.
        ASSERT_TRUE(info);
        edit(*info);
        // The update goes around the point, so existing handles keep their cached description
        // until a fresh look-up.
        kor::config::TixConfigClient::UpdateConfig(u, -1, info);
    }

    // The announcements on one channel, decoded.
    std::vector<kor::rimo::PublishedPoint> published(const std::string& path) {
        std::vector<kor::rimo::PublishedPoint> out;
        // Only messages on "rimo:ann:" plus the path are decoded; one that fails to decode is
        // flagged by `EXPECT_TRUE` and left out.
        for (const auto& a : store->Announcements()) {
            if (a.channel == "rimo:ann:" + path) {
                auto p = kor::rimo::DecodePublishedPoint(a.bytes);
                EXPECT_TRUE(p.has_value());
                if (p) out.push_back(*p);
            }
        }
        return out;
    }
    // Returns the raw text of each announcement on channel "rimo:ch:" plus the type number.
    std::vector<std::string> channelMessages(int type) {
        std::vector<std::string> out;
        for (const auto& a : store->Announcements())
            if (a.channel == "rimo:ch:" + std::to_string(type)) out.push_back(a.bytes);
        return out;
    }

    std::shared_ptr<kor::rimo::MemoryStore> store;
    std::shared_ptr<kor::config::TixMemoryConfigService> config;
    log4cplus::SharedAppenderPtr capture;
};

// Wraps a new `E` carrying `text` in an `exception_ptr`, the form the store's `FailOn` callbacks
// return.
template <typename E>
std::exception_ptr make(const std::string& text) {
    return std::make_exception_ptr(E(text));
}

}  // namespace rimotest
