#pragma once

#include <string>

namespace tessel {

struct Helper {
    // Between the states of one path, outermost first: "On/Operational/Idle".
    static const std::string COMP_STATE_SEPARATOR;
    // Between the paths of several active leaves (only with parallel regions,
    // which this engine does not load).
    static const std::string LEAF_STATE_SEPARATOR;
};

} // namespace tessel
