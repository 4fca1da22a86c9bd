// The generic estimator built for the power unit.
#include <qeif/PowerSv.hpp>
#include <qelcsif/PowerMeasurements.hpp>

#include <measest/Estimator.ipp>

QE_MEASEST_TEMPLATES(, qe::measest::PowerTopics);
