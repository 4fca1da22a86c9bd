/*
 * Holds the shared type check of DataAccessSync and an in-process fake of it, loaded under the
 * name "inproc.da". The fake keeps a process-wide table keyed by address, holding field texts, a
 * failure message, a delay and a read count. setValue, setFailure and setDelay fill that table,
 * and readCount and clear inspect or reset it, each under one mutex. Each fake client reads its
 * own address's entry when readRecord runs, so values set after a client is created are still
 * seen. The loader registers itself during static initialization through registrar.
 */
#include <kor/vux/rr/da/DataAccessSync.hpp>
#include <kor/vux/rr/da/FakeDataAccess.hpp>

#include <kor/vux/TixFactory.hpp>
#include <kor/vux/Vux.hpp>

#include <map>
#include <mutex>
#include <thread>

namespace kor::vux::rr::da {

DataAccessSync::~DataAccessSync() = default;

// Both the library and the type name must match the support object, or the read is refused with
// both pairs in the message.
void DataAccessSync::checkType(const TypeSupport& support, const std::string& libraryName,
                               const std::string& typeName) {
    if (typeName != support.name() || libraryName != support.libraryName()) {
        throw VuxException("data access: record type " + libraryName + "/" + typeName + " is not " +
                           support.libraryName() + "/" + support.name());
    }
}

namespace fake {
namespace {

// fields maps a field name to the text that support.assign converts. A non-empty failure makes
// every read throw it, and reads counts each readRecord call, failing ones included.
struct Entry {
    std::map<std::string, std::string> fields;
    std::string failure;
    std::chrono::milliseconds delay{0};
    std::size_t reads = 0;
};

// Function-local statics are built on first call, so the helpers below work whenever they are
// first used.
std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> t;
    return t;
}

class FakeClient : public DataAccessSync {
public:
    explicit FakeClient(std::string address) : address_(std::move(address)) {}

    void readRecord(const TypeSupport& support, void* record, Properties& /*aux*/) override {
        Entry entry;
        {
            std::lock_guard<std::mutex> lock(tableMutex());
            // operator[] creates an empty entry for an unknown address, so the read is still
            // counted and then fails as "nothing to read".
            Entry& stored = table()[address_];
            ++stored.reads;
            // The entry is copied so that the sleep and the conversion run without holding the
            // table lock.
            entry = stored;
        }
        // The delay comes before the failure check, so a configured failure is also delayed.
        if (entry.delay.count() > 0) std::this_thread::sleep_for(entry.delay);
        if (!entry.failure.empty()) throw VuxException(entry.failure);
        if (entry.fields.empty()) throw VuxException("data access: nothing to read at " + address_);
        // Convert into a copy first so that a failed read leaves the record as it was.
        auto copy = support.copy(record);
        for (const auto& [field, text] : entry.fields) {
            if (!support.assign(copy.get(), field, text)) {
                throw VuxException("data access: cannot set " + field + " of " + support.name() + " from \"" +
                                   text + "\"");
            }
        }
        // The same assignments are repeated on the real record only after every one of them
        // succeeded on the copy.
        for (const auto& [field, text] : entry.fields) support.assign(record, field, text);
    }

private:
    std::string address_;
};

class FakeVux : public Vux {
public:
    using Vux::Vux;
    void* createEntity(EntityKind kind, const std::string& /*libraryName*/, const std::string& typeName,
                       const Uri& uri, const std::any& /*qos*/, const Properties& /*properties*/) override {
        // Only client entities of the DataAccessSync type are served; any other kind or type
        // throws.
        if (kind != EntityKind::Client || typeName != VuxTypeTraits<DataAccessSync, false>::name) {
            throw VuxException("inproc.da: serves only " + std::string(VuxTypeTraits<DataAccessSync, false>::name) +
                               " clients");
        }
        // The whole uri string is the table key, so setValue must use exactly the uri the client
        // was created with.
        DataAccessSync* client = new FakeClient(uri.string());
        return client;
    }
};

const VuxLoaderRegistrar registrar("inproc.da", [](const std::string& name, const Properties& properties) {
    return std::make_shared<FakeVux>(name, properties);
});

} // namespace

void setValue(const std::string& address, const std::string& field, const std::string& text) {
    std::lock_guard<std::mutex> lock(tableMutex());
    table()[address].fields[field] = text;
}

void setFailure(const std::string& address, const std::string& message) {
    std::lock_guard<std::mutex> lock(tableMutex());
    table()[address].failure = message;
}

void setDelay(const std::string& address, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(tableMutex());
    table()[address].delay = delay;
}

std::size_t readCount(const std::string& address) {
    std::lock_guard<std::mutex> lock(tableMutex());
    auto it = table().find(address);
    return it == table().end() ? 0 : it->second.reads;
}

// Also resets read counts, failures and delays, because whole entries are removed.
void clear() {
    std::lock_guard<std::mutex> lock(tableMutex());
    table().clear();
}

} // namespace fake
} // namespace kor::vux::rr::da
