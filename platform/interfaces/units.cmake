# The measurement units and the names of their two topic types. One row per
# unit: unit word; name part of the state-variable type (qeif::<part>Sv);
# name part of the measurement type (qelcsif::<part>Measurements).
set(QE_INTERFACE_UNITS
  "power|Power|Power"
  "m5pos|M5Pos|M5Pos"
  "aux|Aux|Aux"
  "az|Az|Az"
  "alt|Alt|Alt"
  "m1cr|M1cr|M1Cr"
  "fl|Fl|Fl"
)
