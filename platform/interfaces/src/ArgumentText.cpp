/*
 * Renders preset arguments and positions as name=value pairs separated by spaces; RaDec(1, 0.5)
 * gives "ra=1 dec=0.5", and the preset text ends with the epoch as stored, nothing after "epoch="
 * if it is empty.
 */
#include <qeif/ArgumentText.hpp>

#include <charconv>

namespace qeif {

namespace {

std::string Number(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

}  // namespace

std::string ArgumentText(const PresetArgs& a) {
    return "ra=" + Number(a.getRa()) + " dec=" + Number(a.getDec()) + " pmRa=" + Number(a.getPmRa()) +
           " pmDec=" + Number(a.getPmDec()) + " parallax=" + Number(a.getParallax()) + " rv=" + Number(a.getRv()) +
           " epoch=" + a.getEpoch();
}

std::string ArgumentText(const RaDec& p) { return "ra=" + Number(p.getRa()) + " dec=" + Number(p.getDec()); }

std::string ArgumentText(const AltAz& p) { return "alt=" + Number(p.getAlt()) + " az=" + Number(p.getAz()); }

std::string ArgumentText(const XY& p) { return "x=" + Number(p.getX()) + " y=" + Number(p.getY()); }

}  // namespace qeif
