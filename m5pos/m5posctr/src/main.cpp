// qeM5PosCtr: the m5pos unit controller.
#include <unitctr/UnitMain.hpp>

#include "m5posctr.hpp"

int main(int argc, char** argv) { return qe::unitctr::Main<qe::m5posctr::Unit>(argc, argv); }
