#pragma once

#include <memory>
#include <string>

namespace qeif {

// The target of a preset: its catalogue (mean) place and space motion.
//   ra, dec        radians, ICRS, at the catalogue epoch
//   pmRa, pmDec    proper motions, arcseconds per year; pmRa is dRA/dt
//   parallax       arcseconds
//   rv             radial velocity, km/s, positive receding
//   epoch          catalogue epoch: "" or "J2000" (J2000.0), "Jyyyy.y", "Byyyy.y"
class PresetArgs {
public:
    PresetArgs() = default;
    PresetArgs(const PresetArgs&) = default;
    PresetArgs& operator=(const PresetArgs&) = default;
    virtual ~PresetArgs() = default;

    double getRa() const { return ra_; }
    void setRa(double radians) { ra_ = radians; }
    double getDec() const { return dec_; }
    void setDec(double radians) { dec_ = radians; }
    double getPmRa() const { return pmRa_; }
    void setPmRa(double arcsecPerYear) { pmRa_ = arcsecPerYear; }
    double getPmDec() const { return pmDec_; }
    void setPmDec(double arcsecPerYear) { pmDec_ = arcsecPerYear; }
    const std::string& getEpoch() const { return epoch_; }
    void setEpoch(const std::string& epoch) { epoch_ = epoch; }
    double getParallax() const { return parallax_; }
    void setParallax(double arcsec) { parallax_ = arcsec; }
    double getRv() const { return rv_; }
    void setRv(double kmPerSecond) { rv_ = kmPerSecond; }

    virtual std::unique_ptr<PresetArgs> clone() const { return std::make_unique<PresetArgs>(*this); }
    bool operator==(const PresetArgs&) const = default;

private:
    double ra_ = 0.0;
    double dec_ = 0.0;
    double pmRa_ = 0.0;
    double pmDec_ = 0.0;
    std::string epoch_;
    double parallax_ = 0.0;
    double rv_ = 0.0;
};

}  // namespace qeif
