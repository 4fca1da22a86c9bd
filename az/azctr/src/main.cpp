// qeAzCtr: the az unit controller.
#include <unitctr/UnitMain.hpp>

#include "azctr.hpp"

int main(int argc, char** argv) { return qe::unitctr::Main<qe::azctr::Unit>(argc, argv); }
