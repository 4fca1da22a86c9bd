/*
 * Holds one track state variable sample: a state text, target and current altitude and azimuth,
 * and a CommonSvParameters part held through a shared_ptr. Copy construction and assignment copy
 * the pointed-to common part by value, so copies and clones never share it, while getCommon and
 * getCommonSvParameters hand out the same pointer, so edits through them change this sample.
 * Equality compares the common parts by value. The VuxTypeTraits specialization gives the
 * transport the type's name and library, and its typeSupport is defined beside the codec in
 * TrackTypes.cpp.
 */
#pragma once

#include <memory>
#include <string>

#include <kor/vux/VuxTypeTraits.hpp>
#include <qeif/CommonSvParameters.hpp>

namespace qeif {

// Track state variable: the mount's state and its target and current
// positions (radians).
class TrackSv {
public:
    // Every constructor allocates a common part, which keeps getCommon non-null for the codecs and
    // field tables that dereference it without checking.
    TrackSv() : common_(std::make_shared<CommonSvParameters>()) {}
    // Deep-copies the common part; a defaulted copy would leave both samples pointing at one
    // CommonSvParameters.
    TrackSv(const TrackSv& other)
        : common_(std::make_shared<CommonSvParameters>(*other.common_)),
          state_(other.state_),
          targetAlt_(other.targetAlt_),
          targetAz_(other.targetAz_),
          currentAlt_(other.currentAlt_),
          currentAz_(other.currentAz_) {}
    // Writes into the existing common object rather than repointing common_, so pointers handed
    // out earlier by getCommon go on seeing this sample's values.
    TrackSv& operator=(const TrackSv& other) {
        if (this != &other) {
            *common_ = *other.common_;
            state_ = other.state_;
            targetAlt_ = other.targetAlt_;
            targetAz_ = other.targetAz_;
            currentAlt_ = other.currentAlt_;
            currentAz_ = other.currentAz_;
        }
        return *this;
    }
    ~TrackSv() = default;

    // The common part, shared with the sample (never null).
    std::shared_ptr<CommonSvParameters> getCommonSvParameters() { return common_; }
    std::shared_ptr<const CommonSvParameters> getCommonSvParameters() const { return common_; }
    std::shared_ptr<CommonSvParameters> getCommon() { return common_; }
    std::shared_ptr<const CommonSvParameters> getCommon() const { return common_; }

    const std::string& getState() const { return state_; }
    void setState(const std::string& state) { state_ = state; }
    double getTargetAlt() const { return targetAlt_; }
    void setTargetAlt(double radians) { targetAlt_ = radians; }
    double getTargetAz() const { return targetAz_; }
    void setTargetAz(double radians) { targetAz_ = radians; }
    double getCurrentAlt() const { return currentAlt_; }
    void setCurrentAlt(double radians) { currentAlt_ = radians; }
    double getCurrentAz() const { return currentAz_; }
    void setCurrentAz(double radians) { currentAz_ = radians; }

    std::unique_ptr<TrackSv> clone() const { return std::make_unique<TrackSv>(*this); }
    // Compares the common parts by value, not the pointers, so two samples built apart with equal
    // fields compare equal.
    bool operator==(const TrackSv& other) const {
        return *common_ == *other.common_ && state_ == other.state_ && targetAlt_ == other.targetAlt_ &&
               targetAz_ == other.targetAz_ && currentAlt_ == other.currentAlt_ && currentAz_ == other.currentAz_;
    }

private:
    // Owned by this object alone unless a caller keeps the pointer returned by getCommon.
    std::shared_ptr<CommonSvParameters> common_;
    std::string state_;
    double targetAlt_ = 0.0;
    double targetAz_ = 0.0;
    double currentAlt_ = 0.0;
    double currentAz_ = 0.0;
};

}  // namespace qeif

// typeSupport returns the single TrackSvCodec support object that is also registered under this
// name.
template <>
struct kor::vux::VuxTypeTraits<qeif::TrackSv, true> {
    static constexpr const char* name = "qeif::TrackSv";
    static constexpr const char* libraryName = "qe_interfaces";
    static const TypeSupport& typeSupport();
};
