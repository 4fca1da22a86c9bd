// The generic estimator built for the m1cr unit.
#include <qeif/M1crSv.hpp>
#include <qelcsif/M1CrMeasurements.hpp>

#include <measest/Estimator.ipp>

QE_MEASEST_TEMPLATES(, qe::measest::M1crTopics);
