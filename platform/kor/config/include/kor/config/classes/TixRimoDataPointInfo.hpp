#pragma once

// Description of a live-value database point, a generated record class:
// "uri", "metaDataInstanceName", "serverAlias",
// "isSubscriptionNotificationOnly". Its getters and setters are defined in
// tixRimoDataPointInfo.hpp, included at the end.

#include <memory>
#include <string>

#include <kor/config/TixConfigurationBase.hpp>

namespace kor::config::classes {

class TixRimoDataPointInfo : public TixConfigRecord {
public:
    TixRimoDataPointInfo() = default;
    ~TixRimoDataPointInfo() override;

    std::string getRecordClassName() const override;

    template <typename M>
    void set_uri(const std::string& uri, const std::shared_ptr<M>& metadata);
    void set_metaDataInstanceName(const std::string& name);
    std::string get_metaDataInstanceName() const;
    std::string get_serverAlias() const;
    bool get_isSubscriptionNotificationOnly() const;

    // Setters of the generated class that this system's code does not use
    // itself (tests and tools do). Both use default metadata.
    void set_serverAlias(const std::string& alias);
    void set_isSubscriptionNotificationOnly(bool value);
};

}  // namespace kor::config::classes

#include <tixRimoDataPointInfo.hpp>
