#pragma once
// qeAzCtr: the azimuth axis controller's unit table (the axis controllers'
// shape: unitctr/AxisController.hpp).
#include <qeif/AzSv.hpp>
#include <unitctr/AxisController.hpp>

QE_UNITCTR_AXIS(Az, az, AZ, "12347", "12348", "Move event has no associated request!")
