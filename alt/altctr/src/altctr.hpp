#pragma once
// qeAltCtr: the altitude axis controller's unit table (the axis controllers'
// shape: unitctr/AxisController.hpp).
#include <qeif/AltSv.hpp>
#include <unitctr/AxisController.hpp>

QE_UNITCTR_AXIS(Alt, alt, ALT, "12345", "12346", "Move has no associated request!")
