// The generic estimator built for the fl unit.
#include <qeif/FlSv.hpp>
#include <qelcsif/FlMeasurements.hpp>

#include <measest/Estimator.ipp>

QE_MEASEST_TEMPLATES(, qe::measest::FlTopics);
