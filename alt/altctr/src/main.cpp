// qeAltCtr: the altitude axis controller.
#include <unitctr/UnitMain.hpp>

#include "altctr.hpp"

int main(int argc, char** argv) { return qe::unitctr::Main<qe::altctr::Unit>(argc, argv); }
