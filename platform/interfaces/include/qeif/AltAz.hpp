#pragma once

#include <memory>

namespace qeif {

// A horizontal position: altitude and azimuth, radians.
class AltAz {
public:
    AltAz() = default;
    AltAz(double alt, double az) : alt_(alt), az_(az) {}
    AltAz(const AltAz&) = default;
    AltAz& operator=(const AltAz&) = default;
    virtual ~AltAz() = default;

    double getAlt() const { return alt_; }
    void setAlt(double radians) { alt_ = radians; }
    double getAz() const { return az_; }
    void setAz(double radians) { az_ = radians; }

    virtual std::unique_ptr<AltAz> clone() const { return std::make_unique<AltAz>(*this); }
    bool operator==(const AltAz&) const = default;

private:
    double alt_ = 0.0;
    double az_ = 0.0;
};

}  // namespace qeif
