// "dds.ps:///NAME": publish/subscribe over DDS. NAME is the DDS topic; its
// type is the interface type's IDL form, so any DDS participant of the same
// domain can read or write the topic.
//
// The domain id comes from the property "dds.domainId", else from the
// environment variable QE_DDS_DOMAIN, else 0. When the deployment supplies no
// DDS configuration (CYCLONEDDS_URI), the domain is set up on the loopback
// interface with unicast discovery, so a single host needs no multicast.
// The named QoS profile properties ("dds.qos.profile.name.*") are accepted
// and ignored.
#include <kor/vux/UriParts.hpp>
#include <kor/vux/Vux.hpp>

#include "ThreadedSubscription.hpp"
#include "Transports.hpp"

#include <dds/dds.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace kor::vux {

namespace {

constexpr int kMaxDomainId = 230;

std::string ddsError(dds_return_t rc) {
    return dds_strretcode(rc);
}

int parseDomain(const std::string& text, const std::string& origin) {
    int value = -1;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0 || value > kMaxDomainId) {
        throw VuxException("Invalid DDS domain id in " + origin + ": " + text);
    }
    return value;
}

int domainOf(const Properties& properties) {
    if (const auto it = properties.find("dds.domainId"); it != properties.end()) {
        return parseDomain(it->second, "dds.domainId");
    }
    if (const char* env = std::getenv("QE_DDS_DOMAIN"); env != nullptr && *env != '\0') {
        return parseDomain(env, "QE_DDS_DOMAIN");
    }
    return 0;
}

std::string topicNameOf(const Uri& uri) {
    const UriParts parts = UriParts::parse(uri.string());
    std::string name = parts.path;
    while (!name.empty() && name.front() == '/') {
        name.erase(0, 1);
    }
    if (name.empty()) {
        throw VuxException("Address names no DDS topic: " + uri.string());
    }
    return name;
}

// Loopback only, unicast discovery among the participants of this host.
const char* kLoopbackConfig =
    "<CycloneDDS><Domain id=\"any\">"
    "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General>"
    "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>40</MaxAutoParticipantIndex>"
    "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
    "</Domain></CycloneDDS>";

class Participant {
public:
    explicit Participant(int domain) {
        const char* uri = std::getenv("CYCLONEDDS_URI");
        if (uri == nullptr || *uri == '\0') {
            const dds_entity_t d = dds_create_domain(static_cast<dds_domainid_t>(domain), kLoopbackConfig);
            // PRECONDITION_NOT_MET: the domain exists in this process already.
            if (d < 0 && d != DDS_RETCODE_PRECONDITION_NOT_MET) {
                throw VuxException("Cannot set up DDS domain " + std::to_string(domain) + ": " + ddsError(d));
            }
        }
        handle_ = dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
        if (handle_ < 0) {
            throw VuxException("Cannot create a DDS participant in domain " + std::to_string(domain) + ": " +
                               ddsError(handle_));
        }
    }
    ~Participant() { dds_delete(handle_); }
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

    dds_entity_t handle() const { return handle_; }

private:
    dds_entity_t handle_ = 0;
};

// One participant per domain and process, shared by every entity in it.
std::shared_ptr<Participant> participantFor(int domain) {
    static std::mutex* mutex = new std::mutex();
    static auto* participants = new std::map<int, std::weak_ptr<Participant>>();
    std::lock_guard<std::mutex> lock(*mutex);
    if (auto existing = (*participants)[domain].lock()) {
        return existing;
    }
    auto created = std::make_shared<Participant>(domain);
    (*participants)[domain] = created;
    return created;
}

// Owns a set of entities and deletes them in reverse order of adoption.
class Entities {
public:
    ~Entities() {
        for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
            dds_delete(*it);
        }
    }
    dds_entity_t adopt(dds_entity_t handle, const std::string& what) {
        if (handle < 0) {
            throw VuxException("Cannot create DDS " + what + ": " + ddsError(handle));
        }
        handles_.push_back(handle);
        return handle;
    }

private:
    std::vector<dds_entity_t> handles_;
};

class Qos {
public:
    explicit Qos(const ps::qos::QoS& qos) : qos_(dds_create_qos()) {
        if (qos.getReliability() == ps::qos::QoS::Reliability::Reliable) {
            dds_qset_reliability(qos_, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
        } else {
            dds_qset_reliability(qos_, DDS_RELIABILITY_BEST_EFFORT, 0);
        }
        const std::size_t depth = qos.getDepth() == 0 ? 1 : std::min<std::size_t>(qos.getDepth(), 100000);
        dds_qset_history(qos_, DDS_HISTORY_KEEP_LAST, static_cast<int32_t>(depth));
    }
    ~Qos() { dds_delete_qos(qos_); }
    Qos(const Qos&) = delete;
    Qos& operator=(const Qos&) = delete;
    const dds_qos_t* get() const { return qos_; }

private:
    dds_qos_t* qos_;
};

const dds_topic_descriptor_t* descriptorOf(const TypeSupport& support) {
    const auto* descriptor = static_cast<const dds_topic_descriptor_t*>(support.ddsDescriptor());
    if (descriptor == nullptr) {
        throw VuxException(std::string("Type ") + support.name() + " has no DDS form");
    }
    return descriptor;
}

class DdsPublisherChannel final : public ps::PublisherChannel {
public:
    DdsPublisherChannel(const TypeSupport& support, int domain, const std::string& topicName,
                        const ps::qos::QoS& qos)
        : support_(support), participant_(participantFor(domain)) {
        const Qos q(qos);
        const dds_entity_t topic = entities_.adopt(
            dds_create_topic(participant_->handle(), descriptorOf(support), topicName.c_str(), nullptr, nullptr),
            "topic " + topicName);
        writer_ = entities_.adopt(dds_create_writer(participant_->handle(), topic, q.get(), nullptr),
                                  "writer on " + topicName);
    }

    void publish(const void* sample, std::chrono::nanoseconds) override {
        // The C form borrows the sample's texts; dds_write serialises it
        // before returning.
        thread_local std::vector<std::max_align_t> scratch;
        const std::size_t words = (support_.ddsSampleSize() + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        if (scratch.size() < words) {
            scratch.resize(words);
        }
        std::memset(scratch.data(), 0, words * sizeof(std::max_align_t));
        support_.toDds(sample, scratch.data());
        const dds_return_t rc = dds_write(writer_, scratch.data());
        if (rc < 0) {
            throw VuxException(std::string("Cannot write a DDS sample of ") + support_.name() + ": " + ddsError(rc));
        }
    }

private:
    const TypeSupport& support_;
    std::shared_ptr<Participant> participant_;
    Entities entities_;  // destroyed before participant_
    dds_entity_t writer_ = 0;
};

class DdsWorker final : public detail::SubscriptionWorker {
public:
    DdsWorker(ps::DeliverFn deliver, const TypeSupport& support, int domain, const std::string& topicName,
              const ps::qos::QoS& qos)
        : SubscriptionWorker(std::move(deliver)), support_(support), participant_(participantFor(domain)) {
        const Qos q(qos);
        const dds_entity_t pp = participant_->handle();
        const dds_entity_t topic = entities_.adopt(
            dds_create_topic(pp, descriptorOf(support), topicName.c_str(), nullptr, nullptr), "topic " + topicName);
        reader_ = entities_.adopt(dds_create_reader(pp, topic, q.get(), nullptr), "reader on " + topicName);
        const dds_entity_t readCondition =
            entities_.adopt(dds_create_readcondition(reader_, DDS_ANY_STATE), "read condition");
        guard_ = entities_.adopt(dds_create_guardcondition(pp), "guard condition");
        waitset_ = entities_.adopt(dds_create_waitset(pp), "waitset");
        if (dds_waitset_attach(waitset_, readCondition, 0) < 0 || dds_waitset_attach(waitset_, guard_, 1) < 0) {
            throw VuxException("Cannot attach DDS conditions on " + topicName);
        }
    }

    void run() override {
        constexpr std::size_t kBatch = 64;
        void* loans[kBatch];
        dds_sample_info_t infos[kBatch];
        std::vector<std::shared_ptr<void>> batch;
        batch.reserve(kBatch);
        while (!stopRequested()) {
            dds_waitset_wait(waitset_, nullptr, 0, DDS_MSECS(500));
            while (!stopRequested()) {
                std::fill(std::begin(loans), std::end(loans), nullptr);
                const dds_return_t n = dds_take(reader_, loans, infos, kBatch, kBatch);
                if (n <= 0) {
                    break;
                }
                batch.clear();
                for (dds_return_t i = 0; i < n; ++i) {
                    if (infos[i].valid_data) {
                        batch.push_back(support_.fromDds(loans[i]));
                    }
                }
                dds_return_loan(reader_, loans, n);
                for (auto& sample : batch) {
                    if (sample) {
                        handOver(std::move(sample), {});
                    } else {
                        handOver(nullptr, std::string("cannot read a DDS sample of ") + support_.name());
                    }
                }
            }
        }
    }

    void wake() override { dds_set_guardcondition(guard_, true); }

private:
    const TypeSupport& support_;
    std::shared_ptr<Participant> participant_;
    Entities entities_;  // destroyed before participant_
    dds_entity_t reader_ = 0;
    dds_entity_t guard_ = 0;
    dds_entity_t waitset_ = 0;
};

class DdsSubscriberChannel final : public ps::SubscriberChannel {
public:
    DdsSubscriberChannel(const TypeSupport& support, int domain, std::string topicName, const ps::qos::QoS& qos)
        : support_(support), domain_(domain), topicName_(std::move(topicName)), qos_(qos) {}

    std::unique_ptr<ps::Subscription> subscribe(ps::DeliverFn deliver) override {
        auto worker = std::make_shared<DdsWorker>(std::move(deliver), support_, domain_, topicName_, qos_);
        return std::make_unique<detail::ThreadedSubscription>(std::move(worker));
    }

private:
    const TypeSupport& support_;
    int domain_;
    std::string topicName_;
    ps::qos::QoS qos_;
};

class DdsVux final : public Vux {
public:
    using Vux::Vux;

    std::unique_ptr<ps::PublisherChannel> createPublisherChannel(const TypeSupport& support, const Uri& uri,
                                                                 const ps::qos::QoS& qos,
                                                                 const Properties& properties) override {
        return std::make_unique<DdsPublisherChannel>(support, domainOf(properties), topicNameOf(uri), qos);
    }

    std::unique_ptr<ps::SubscriberChannel> createSubscriberChannel(const TypeSupport& support, const Uri& uri,
                                                                   const ps::qos::QoS& qos,
                                                                   const Properties& properties) override {
        // Checked here, so a bad address fails at creation, not at subscription.
        descriptorOf(support);
        return std::make_unique<DdsSubscriberChannel>(support, domainOf(properties), topicNameOf(uri), qos);
    }
};

}  // namespace

std::shared_ptr<Vux> makeDdsVux(const std::string& name, const Properties& properties) {
    return std::make_shared<DdsVux>(name, properties);
}

}  // namespace kor::vux
