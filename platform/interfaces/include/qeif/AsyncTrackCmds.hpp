#pragma once
// The track command service "TrackCmds": the service side of the interface.
// An implementation derives from AsyncTrackCmds and gives the eight
// operations; rrDispatch decodes a request's arguments into the interface
// types and calls the operation, whose future carries the text reply.
//
// Arguments on the wire (kor::vux::rr records, field names as below):
//   Preset                  {ra, dec [, pmRa, pmDec, parallax, rv] [, epoch]}
//                           ra, dec: radians; pmRa (dRA/dt), pmDec: arcsec/yr;
//                           parallax: arcsec; rv: km/s (missing numbers: 0);
//                           epoch: text (missing: "", i.e. J2000.0)
//   SkyOffset, VelocityOffset, SetPointingOffset   {ra, dec}  radians
//   SetTargetAltAz          {alt, az}  radians
//   SetPointingPosition     {x, y}
//   SetObservingWavelength  a number: metres
//   Stop                    none
// A missing required field, a field of the wrong type, an unknown field or a
// wrong argument count is refused with kor::vux::rr::ArgumentError (an error
// reply; the operation is not called).
#include <initializer_list>
#include <memory>
#include <string>

#include <kor/vux/Future.hpp>
#include <kor/vux/VuxTypeTraits.hpp>
#include <kor/vux/rr/Arguments.hpp>
#include <kor/vux/rr/RrEntity.hpp>
#include <qeif/AltAz.hpp>
#include <qeif/PresetArgs.hpp>
#include <qeif/RaDec.hpp>
#include <qeif/XY.hpp>

namespace qeif {

class AsyncTrackCmds : public virtual kor::vux::rr::RrEntity {
public:
    ~AsyncTrackCmds() override = default;

    virtual kor::vux::future<std::string> Preset(const std::shared_ptr<qeif::PresetArgs>& args) = 0;
    virtual kor::vux::future<std::string> SkyOffset(const std::shared_ptr<qeif::RaDec>& offset) = 0;
    virtual kor::vux::future<std::string> VelocityOffset(const std::shared_ptr<qeif::RaDec>& offset) = 0;
    virtual kor::vux::future<std::string> SetTargetAltAz(const std::shared_ptr<qeif::AltAz>& target) = 0;
    virtual kor::vux::future<std::string> SetPointingPosition(const std::shared_ptr<qeif::XY>& position) = 0;
    virtual kor::vux::future<std::string> SetPointingOffset(const std::shared_ptr<qeif::RaDec>& offset) = 0;
    virtual kor::vux::future<std::string> SetObservingWavelength(double metres) = 0;
    virtual kor::vux::future<std::string> Stop() = 0;

    kor::vux::future<std::string> rrDispatch(const std::string& op, const kor::vux::rr::Arguments& a) override {
        using kor::vux::rr::Record;
        static const std::string where = "argument 1";
        if (op == "Preset") {
            const Record& r = Single(a, {"ra", "dec", "pmRa", "pmDec", "parallax", "rv", "epoch"});
            auto args = std::make_shared<qeif::PresetArgs>();
            args->setRa(r.number("ra", where));
            args->setDec(r.number("dec", where));
            args->setPmRa(r.numberOr("pmRa", 0.0, where));
            args->setPmDec(r.numberOr("pmDec", 0.0, where));
            args->setParallax(r.numberOr("parallax", 0.0, where));
            args->setRv(r.numberOr("rv", 0.0, where));
            args->setEpoch(r.textOr("epoch", "", where));
            return Preset(args);
        }
        if (op == "SkyOffset" || op == "VelocityOffset" || op == "SetPointingOffset") {
            const Record& r = Single(a, {"ra", "dec"});
            auto offset = std::make_shared<qeif::RaDec>(r.number("ra", where), r.number("dec", where));
            if (op == "SkyOffset") return SkyOffset(offset);
            if (op == "VelocityOffset") return VelocityOffset(offset);
            return SetPointingOffset(offset);
        }
        if (op == "SetTargetAltAz") {
            const Record& r = Single(a, {"alt", "az"});
            return SetTargetAltAz(std::make_shared<qeif::AltAz>(r.number("alt", where), r.number("az", where)));
        }
        if (op == "SetPointingPosition") {
            const Record& r = Single(a, {"x", "y"});
            return SetPointingPosition(std::make_shared<qeif::XY>(r.number("x", where), r.number("y", where)));
        }
        if (op == "SetObservingWavelength") {
            a.expectCount(1);
            return SetObservingWavelength(a.number(0));
        }
        if (op == "Stop") {
            a.expectCount(0);
            return Stop();
        }
        throw kor::vux::rr::UnknownOperation(op);
    }

private:
    // The one record argument of an operation; a field it does not know is
    // refused, so that a misspelt name never passes as a default.
    static const kor::vux::rr::Record& Single(const kor::vux::rr::Arguments& a,
                                              std::initializer_list<const char*> known) {
        a.expectCount(1);
        const kor::vux::rr::Record& r = a.record(0);
        for (const auto& field : r.fields()) {
            bool found = false;
            for (const char* name : known) found = found || field.first == name;
            if (!found) throw kor::vux::rr::ArgumentError("argument 1: unknown field \"" + field.first + "\"");
        }
        return r;
    }
};

}  // namespace qeif

template <>
struct kor::vux::VuxTypeTraits<qeif::AsyncTrackCmds, false> {
    static constexpr const char* name = "qeif::TrackCmds";
    static constexpr const char* libraryName = "qe_interfaces";
};
