#pragma once
// The coordinate toolkit without the sidereal time (see Sidereal.hpp).
#include <nilo/fyr/Angles.hpp>
#include <nilo/fyr/Converters.hpp>
#include <nilo/fyr/Positions.hpp>
