// qeAuxCtr: the aux unit controller.
#include <unitctr/UnitMain.hpp>

#include "auxctr.hpp"

int main(int argc, char** argv) { return qe::unitctr::Main<qe::auxctr::Unit>(argc, argv); }
