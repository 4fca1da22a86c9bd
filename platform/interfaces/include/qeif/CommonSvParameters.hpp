#pragma once

#include <memory>
#include <string>

namespace qeif {

// The part that every state-variable topic sample shares.
class CommonSvParameters {
public:
    // Time stamp of the sample. Its unit is the publisher's: seconds since
    // the epoch in the track state variable, TAI nanoseconds in the track target.
    double getTimestamp() const { return timestamp_; }
    void setTimestamp(double timestamp) { timestamp_ = timestamp; }

    bool getValid() const { return valid_; }
    void setValid(bool valid) { valid_ = valid; }

    // Text for displays (the state's name).
    const std::string& getDisplayValue() const { return displayValue_; }
    void setDisplayValue(const std::string& displayValue) { displayValue_ = displayValue; }

    std::unique_ptr<CommonSvParameters> clone() const { return std::make_unique<CommonSvParameters>(*this); }
    bool operator==(const CommonSvParameters&) const = default;

private:
    double timestamp_ = 0.0;
    bool valid_ = false;
    std::string displayValue_;
};

}  // namespace qeif
