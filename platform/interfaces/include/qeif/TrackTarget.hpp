/*
 * Holds one track target sample: ra, dec, alt and az, plus a CommonSvParameters part behind a
 * shared_ptr. Copies and clones allocate their own common part and copy its values, and assignment
 * overwrites the existing one, so two samples never share it. Unlike TrackSv it defines no
 * equality operator. The trait specialization pairs the type name with its library, and
 * typeSupport resolves to TrackTargetCodec in TrackTypes.cpp.
 */
#pragma once

#include <memory>

#include <kor/vux/VuxTypeTraits.hpp>
#include <qeif/CommonSvParameters.hpp>

namespace qeif {

// Track target: the apparent place of the target (right ascension,
// declination) and the commanded altitude and azimuth, all in radians; NaN
// where there is none.
class TrackTarget {
public:
    TrackTarget() : common_(std::make_shared<CommonSvParameters>()) {}
    // Copies the common part's values into a fresh object so the copy and the source can be
    // changed independently.
    TrackTarget(const TrackTarget& other)
        : common_(std::make_shared<CommonSvParameters>(*other.common_)),
          ra_(other.ra_),
          dec_(other.dec_),
          alt_(other.alt_),
          az_(other.az_) {}
    // Keeps common_ pointing at the same object and overwrites its contents, so earlier getCommon
    // results stay tied to this sample.
    TrackTarget& operator=(const TrackTarget& other) {
        if (this != &other) {
            *common_ = *other.common_;
            ra_ = other.ra_;
            dec_ = other.dec_;
            alt_ = other.alt_;
            az_ = other.az_;
        }
        return *this;
    }
    ~TrackTarget() = default;

    // The common part, shared with the sample (never null).
    std::shared_ptr<CommonSvParameters> getCommonSvParameters() { return common_; }
    std::shared_ptr<const CommonSvParameters> getCommonSvParameters() const { return common_; }
    std::shared_ptr<CommonSvParameters> getCommon() { return common_; }
    std::shared_ptr<const CommonSvParameters> getCommon() const { return common_; }

    double getRa() const { return ra_; }
    void setRa(double radians) { ra_ = radians; }
    double getDec() const { return dec_; }
    void setDec(double radians) { dec_ = radians; }
    double getAlt() const { return alt_; }
    void setAlt(double radians) { alt_ = radians; }
    double getAz() const { return az_; }
    void setAz(double radians) { az_ = radians; }

    std::unique_ptr<TrackTarget> clone() const { return std::make_unique<TrackTarget>(*this); }

private:
    std::shared_ptr<CommonSvParameters> common_;
    double ra_ = 0.0;
    double dec_ = 0.0;
    double alt_ = 0.0;
    double az_ = 0.0;
};

}  // namespace qeif

template <>
struct kor::vux::VuxTypeTraits<qeif::TrackTarget, true> {
    static constexpr const char* name = "qeif::TrackTarget";
    static constexpr const char* libraryName = "qe_interfaces";
    static const TypeSupport& typeSupport();
};
