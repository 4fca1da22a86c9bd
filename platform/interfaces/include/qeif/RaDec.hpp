#pragma once

#include <memory>

namespace qeif {

// An equatorial position or offset: right ascension and declination, radians.
// As an offset the right ascension is an arc on the sky.
class RaDec {
public:
    RaDec() = default;
    RaDec(double ra, double dec) : ra_(ra), dec_(dec) {}
    RaDec(const RaDec&) = default;
    RaDec& operator=(const RaDec&) = default;
    virtual ~RaDec() = default;

    double getRa() const { return ra_; }
    void setRa(double radians) { ra_ = radians; }
    double getDec() const { return dec_; }
    void setDec(double radians) { dec_ = radians; }

    virtual std::unique_ptr<RaDec> clone() const { return std::make_unique<RaDec>(*this); }
    bool operator==(const RaDec&) const = default;

private:
    double ra_ = 0.0;
    double dec_ = 0.0;
};

}  // namespace qeif
