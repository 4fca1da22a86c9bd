// The six unit controllers.
#include "altctr.hpp"
#include "auxctr.hpp"
#include "azctr.hpp"
#include "flctr.hpp"
#include "m5posctr.hpp"
#include "powerctr.hpp"
#include "programTestSupport.hpp"

namespace qe::programtest {

std::vector<Daemon> UnitControllers() {
  using namespace qe;
  // Six rows, each built by Row from one controller's Unit, DataContext and ActionMgr types, a row
  // name and a key. Unlike the track rows, these pass Unit where those pass Program.
  return {
      Row<altctr::Unit, altctr::DataContext, altctr::ActionMgr>("qeAltCtr", "altctr"),
      Row<azctr::Unit, azctr::DataContext, azctr::ActionMgr>("qeAzCtr", "azctr"),
      Row<flctr::Unit, flctr::DataContext, flctr::ActionMgr>("qeFlCtr", "flctr"),
      Row<m5posctr::Unit, m5posctr::DataContext, m5posctr::ActionMgr>("qeM5PosCtr", "m5posctr"),
      Row<powerctr::Unit, powerctr::DataContext, powerctr::ActionMgr>("qePowerCtr", "powerctr"),
      Row<auxctr::Unit, auxctr::DataContext, auxctr::ActionMgr>("qeAuxCtr", "auxctr"),
  };
}

}  // namespace qe::programtest
