#pragma once
// The track command arguments as a client writes them (qeCmd's NAME=VALUE
// form, the field names of the "TrackCmds" records in AsyncTrackCmds.hpp),
// for log lines: "ra=0 dec=-1.55 pmRa=0 pmDec=0 parallax=0 rv=0
// epoch=J2000". Each number is its shortest text that reads back the same;
// the epoch is as given (not escaped: a log line escapes it).
#include <string>

#include <qeif/AltAz.hpp>
#include <qeif/PresetArgs.hpp>
#include <qeif/RaDec.hpp>
#include <qeif/XY.hpp>

namespace qeif {

std::string ArgumentText(const PresetArgs& args);
std::string ArgumentText(const RaDec& position);
std::string ArgumentText(const AltAz& position);
std::string ArgumentText(const XY& position);

}  // namespace qeif
