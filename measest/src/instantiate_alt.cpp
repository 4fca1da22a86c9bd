// The generic estimator built for the alt unit.
#include <qeif/AltSv.hpp>
#include <qelcsif/AltMeasurements.hpp>

#include <measest/Estimator.ipp>

QE_MEASEST_TEMPLATES(, qe::measest::AltTopics);
