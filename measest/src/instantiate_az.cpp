// The generic estimator built for the az unit.
#include <qeif/AzSv.hpp>
#include <qelcsif/AzMeasurements.hpp>

#include <measest/Estimator.ipp>

QE_MEASEST_TEMPLATES(, qe::measest::AzTopics);
