// The generic estimator built for the m5pos unit.
#include <qeif/M5PosSv.hpp>
#include <qelcsif/M5PosMeasurements.hpp>

#include <measest/Estimator.ipp>

QE_MEASEST_TEMPLATES(, qe::measest::M5PosTopics);
