// The generic estimator built for the aux unit.
#include <qeif/AuxSv.hpp>
#include <qelcsif/AuxMeasurements.hpp>

#include <measest/Estimator.ipp>

QE_MEASEST_TEMPLATES(, qe::measest::AuxTopics);
