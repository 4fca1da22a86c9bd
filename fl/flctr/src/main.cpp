// qeFlCtr: the fl unit controller.
#include <unitctr/UnitMain.hpp>

#include "flctr.hpp"

int main(int argc, char** argv) { return qe::unitctr::Main<qe::flctr::Unit>(argc, argv); }
