// qePowerCtr: the power unit controller.
#include <unitctr/UnitMain.hpp>

#include "powerctr.hpp"

int main(int argc, char** argv) { return qe::unitctr::Main<qe::powerctr::Unit>(argc, argv); }
