// The fifteen daemons' real frame classes against the system's tables:
// every registered parameter with its type, default and order, and one
// entry line for each frame class built and destroyed.
#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include "programTestSupport.hpp"

namespace qe::programtest {
namespace {

// Builds the string alternative explicitly, so each text default below is held as a string and not
// as whichever alternative a bare literal would select.
Value Text(const std::string& text) { return Value(text); }

// The 13 keys every daemon registers first, with the program's defaults.
std::vector<Param> SharedKeys(const std::string& moduleName, const std::string& program, const std::string& reqPort) {
  // The order of these entries matters: DocumentOrder places leaves in registration order, so each
  // entry's position fixes where it must appear among the observed parameters.
  return {
      {"cfg/version", Text("0.4.0-pre1")},
      {"cfg/modname", Text(moduleName)},
      {"cfg/procname", Text(program)},
      {"cfg/filename", Text("")},
      {"cfg/log_level", Text("INFO")},
      {"cfg/log_properties", Text(moduleName + "/log.properties")},
      {"cfg/sm_scxml", Text("gan/sm.xml")},
      {"cfg/sm_scxml_append", Text(moduleName + "/sm.xml")},
      {"cfg/req_endpoint", Text("yrk.rr://127.0.0.1:" + reqPort + "/")},
      {"cfg/rimo_uri_prefix", Text("tix.rimo:/kor/gan/")},
      {"cfg/rimo_conn_timeout", 2},
      {"cfg/rimo_async_period", 1000},
      {"cfg/wuk_health_enabled", false},
  };
}

// Fifteen keys, the count TheTrackEstimatorHasTwentyEightKeys expects of ownKeys; with the 13
// shared keys they make the 28 parameters it expects.
std::vector<Param> TrackEstimatorKeys() {
  return {
      {"cfg/dds_qos_profile", Text("")},
      {"cfg/dds_qos_participant", Text("")},
      {"cfg/dds_qos_prefix", Text("")},
      {"cfg/pub/endpoint/track_meas", Text("dds.ps:///track_meas")},
      {"cfg/pub/endpoint/track_sv", Text("dds.ps:///track_sv")},
      {"cfg/sub/endpoint/track_targ", Text("dds.ps:///track_targ")},
      {"cfg/updaterimo/period_ms", 1000},
      {"cfg/estimate/period_ms", 1000},
      {"cfg/estimate/pos_err_threshold", 5e-05},
      {"cfg/estimate/vel_err_threshold", 5e-06},
      {"cfg/estimate/vux/loop_period_ms", 50},
      {"cfg/estimate/vux/polling_period_ms", 1000},
      {"cfg/estimate/vux/call_timeout_ms", 1000},
      {"cfg/estimate/vux/call_retry_period_ms", 250},
      {"cfg/estimate/vux/outstanding_pub_req", 0},
  };
}

std::vector<Param> TrackControllerKeys() {
  return {
      {"cfg/dds_qos_profile", Text("")},
      {"cfg/dds_qos_participant", Text("")},
      {"cfg/dds_qos_prefix", Text("")},
      {"cfg/pub/endpoint/track_targ", Text("dds.ps:///track_target")},
      {"cfg/updaterimo/period_ms", 1000},
      {"cfg/control/period_ms", 50},
      {"cfg/altaz/alt_upper_limit_op", Text("1.544616")},
      {"cfg/altaz/alt_lower_limit_op", Text("0.349066")},
      {"cfg/altaz/az_upper_limit_op", Text("6.283185")},
      {"cfg/altaz/az_lower_limit_op", Text("-3.141593")},
      {"cfg/altaz/alt_upper_limit_fct", Text("1.570796")},
      {"cfg/altaz/alt_lower_limit_fct", Text("0.0")},
      {"cfg/altaz/az_upper_limit_fct", Text("6.283185")},
      {"cfg/altaz/az_lower_limit_fct", Text("-3.141593")},
      {"cfg/site/info/elevation", Text("3046")},
      {"cfg/site/info/latitude", Text("-0.429164")},
      {"cfg/site/info/longitude", Text("1.225075")},
      {"cfg/site/info/id", Text("KOR")},
  };
}

// Only the unit name and the two publishing ports differ between the seven estimators; every other
// default here is the same for all of them.
std::vector<Param> MeasurementEstimatorKeys(const std::string& unit, const std::string& measPort,
                                            const std::string& svPort) {
  return {
      {"cfg/pub/endpoint/" + unit + "_meas", Text("yrk.ps://127.0.0.1:" + measPort + "/" + unit + "_meas")},
      {"cfg/pub/endpoint/" + unit + "_sv", Text("yrk.ps://127.0.0.1:" + svPort + "/" + unit + "_sv")},
      {"cfg/updaterimo/period_ms", 1000},
      {"cfg/estimate/period_ms", 1000},
      {"cfg/estimate/opcua/endpoint", Text("opc.ps://127.0.0.1:7677/")},
      {"cfg/estimate/opcua/attributes", Text("#4,MAIN.M2act1.stat.nCycleCounter;4,MAIN.M2act1.stat.sState")},
      {"cfg/estimate/opcua/sampling_interval_ms", 1000},
      {"cfg/estimate/opcua/publishing_interval_ms", 1000},
      {"cfg/estimate/vux/loop_period_ms", 50},
      {"cfg/estimate/vux/polling_period_ms", 1000},
      {"cfg/estimate/vux/call_timeout_ms", 1000},
      {"cfg/estimate/vux/call_retry_period_ms", 250},
      {"cfg/estimate/vux/outstanding_pub_req", 0},
  };
}

// A controller subscribes on the port pair its unit's estimator publishes on, as the rows below
// show: alt uses 12345 and 12346 in both.
std::vector<Param> UnitControllerKeys(const std::string& unit, const std::string& measPort,
                                      const std::string& svPort) {
  return {
      {"cfg/sub/endpoint/" + unit + "_meas", Text("yrk.ps://127.0.0.1:" + measPort + "/" + unit + "_meas")},
      {"cfg/sub/endpoint/" + unit + "_sv", Text("yrk.ps://127.0.0.1:" + svPort + "/" + unit + "_sv")},
      {"cfg/opcua/endpoint", Text("opc.ps://127.0.0.1:7677/")},
      {"cfg/opcua/attributes", Text("")},
  };
}

// One row per daemon: what the registration test compares with the observed Config and what the
// entry-line test counts; reqPort differs only for qeM5PosEst.
struct Expected {
  std::string program;
  std::string moduleName;
  std::string reqPort;
  std::vector<Param> ownKeys;
  std::vector<std::string> activities;  // class names, in creation order
};

// Fifteen rows; the registration test asserts that ObservedDaemons yields as many programs, so a
// row missing on either side fails before any comparison.
std::vector<Expected> ExpectedDaemons() {
  const std::vector<std::string> estimatorActivities = {"ActivityEstimate", "ActivityUpdateRimo"};
  return {
      {"qeTrackEst", "trackest", "12081", TrackEstimatorKeys(), estimatorActivities},
      {"qeTrackCtr", "trackctr", "12081", TrackControllerKeys(), {"ActivityDoControl", "ActivityUpdateRimo"}},
      {"qePowerEst", "powerest", "12081", MeasurementEstimatorKeys("power", "12357", "12358"), estimatorActivities},
      {"qeM5PosEst", "m5posest", "12082", MeasurementEstimatorKeys("m5pos", "12355", "12356"), estimatorActivities},
      {"qeAuxEst", "auxest", "12081", MeasurementEstimatorKeys("aux", "12349", "12350"), estimatorActivities},
      {"qeAzEst", "azest", "12081", MeasurementEstimatorKeys("az", "12347", "12348"), estimatorActivities},
      {"qeAltEst", "altest", "12081", MeasurementEstimatorKeys("alt", "12345", "12346"), estimatorActivities},
      {"qeM1crEst", "m1crest", "12081", MeasurementEstimatorKeys("m1cr", "12353", "12354"), estimatorActivities},
      {"qeFlEst", "flest", "12081", MeasurementEstimatorKeys("fl", "12351", "12352"), estimatorActivities},
      {"qeAltCtr", "altctr", "12081", UnitControllerKeys("alt", "12345", "12346"), {}},
      {"qeAzCtr", "azctr", "12081", UnitControllerKeys("az", "12347", "12348"), {}},
      {"qeFlCtr", "flctr", "12081", UnitControllerKeys("fl", "12351", "12352"), {}},
      {"qeM5PosCtr", "m5posctr", "12081", UnitControllerKeys("m5pos", "12355", "12356"), {}},
      {"qePowerCtr", "powerctr", "12081", UnitControllerKeys("power", "12357", "12358"), {}},
      {"qeAuxCtr", "auxctr", "12081", UnitControllerKeys("aux", "12349", "12350"), {}},
  };
}

// The map holds the rows' observe functions rather than their results; each call builds the frame
// classes afresh, and a program name appearing in two families keeps only the last row.
std::map<std::string, std::function<Observed()>> ObservedDaemons() {
  std::map<std::string, std::function<Observed()>> out;
  for (const auto& rows : {TrackEstimator(), TrackController(), MeasurementEstimators(), UnitControllers()}) {
    for (const auto& row : rows) out[row.program] = row.observe;
  }
  return out;
}

// The parameters in the order a document built by registering them one by
// one keeps them: a key joins the map of its first parts, which sits where
// the first key under it was registered.
std::vector<Param> DocumentOrder(const std::vector<Param>& registered) {
  // A tree of key parts whose children stay in insertion order; leaf points into registered, so
  // that vector must outlive the walk below.
  struct Node {
    std::string name;
    std::vector<Node> children;
    const Param* leaf = nullptr;
  };
  Node root;
  // For example, cfg/estimate/period_ms registered after cfg/updaterimo/period_ms opens an
  // estimate map placed after updaterimo under cfg, and every later cfg/estimate/... key joins
  // that same map instead of opening another.
  for (const Param& param : registered) {
    Node* node = &root;
    std::string::size_type start = 0;
    while (true) {
      const auto slash = param.key.find('/', start);
      // The part runs up to the next slash, or to the end of the key for the last part.
      const std::string part = param.key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      auto it = std::find_if(node->children.begin(), node->children.end(),
                             [&](const Node& child) { return child.name == part; });
      // A name not yet seen under this node is appended, so the first key registered under a map
      // fixes that map's place among its siblings.
      if (it == node->children.end()) {
        node->children.push_back(Node{part, {}, nullptr});
        it = std::prev(node->children.end());
      }
      node = &*it;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // A key registered twice keeps only its last Param, but in the place of its first
    // registration.
    node->leaf = &param;
  }
  std::vector<Param> out;
  std::function<void(const Node&)> walk = [&](const Node& node) {
    // Pre-order, so a node's own leaf comes before its children; this is the same depth-first
    // order in which Collect reads the document.
    if (node.leaf != nullptr) out.push_back(*node.leaf);
    for (const Node& child : node.children) walk(child);
  };
  walk(root);
  return out;
}

// Names the alternative along with the value, so int 1000, double 1000 and text "1000" differ in
// the vector comparison and a failure shows which type was registered.
std::string Describe(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return "text \"" + *text + "\"";
  if (const auto* number = std::get_if<int>(&value)) return "int " + std::to_string(*number);
  if (const auto* number = std::get_if<double>(&value)) {
    std::ostringstream text;
    // Seventeen significant digits tell any two doubles apart, so a default that is merely close
    // fails; 5e-05, for example, prints as 5.0000000000000002e-05.
    text << std::setprecision(17) << *number;
    return "double " + text.str();
  }
  // Every other alternative has returned above, so bool is the only one left here.
  return std::string("bool ") + (std::get<bool>(value) ? "true" : "false");
}

std::vector<std::string> Describe(const std::vector<Param>& params) {
  std::vector<std::string> out;
  for (const Param& param : params) out.push_back(param.key + " = " + Describe(param.value));
  return out;
}

class Programs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Gives the root logger an appender that discards events, so the frame classes' log lines
    // produce no output; each Capture attaches its own appender to the module logger beside it.
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
  }
};

TEST_F(Programs, EveryDaemonRegistersItsKeysWithTheirTypesDefaultsAndOrder) {
  const auto observed = ObservedDaemons();
  const auto expected = ExpectedDaemons();
  // Equal sizes, together with the count check below, make both tables name the same fifteen
  // programs.
  ASSERT_EQ(observed.size(), expected.size());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.program);
    ASSERT_EQ(observed.count(e.program), 1u);
    // Each call builds and destroys the daemon's frame classes once, so this observation does not
    // depend on any earlier test.
    const Observed o = observed.at(e.program)();

    std::vector<Param> registered = SharedKeys(e.moduleName, e.program, e.reqPort);
    registered.insert(registered.end(), e.ownKeys.begin(), e.ownKeys.end());
    // Both sides go through Describe, so a difference in type, default or order shows as a
    // readable diff of "key = type value" lines.
    EXPECT_EQ(Describe(o.parameters), Describe(DocumentOrder(registered)));

    std::vector<std::string> ownKeys;
    for (const Param& param : e.ownKeys) ownKeys.push_back(param.key);
    // ownKeys come from Program::OwnParams alone, so they keep plain registration order rather
    // than the document's grouped order.
    EXPECT_EQ(o.ownKeys, ownKeys);
  }
}

// The parameters are read back from the document, so 28 means all 13 shared and 15 own keys landed
// as distinct leaves; front() relies on the track estimator being the first row of its family.
TEST_F(Programs, TheTrackEstimatorHasTwentyEightKeys) {
  const Observed o = TrackEstimator().front().observe();
  EXPECT_EQ(o.parameters.size(), 28u);
  EXPECT_EQ(o.ownKeys.size(), 15u);
}

TEST_F(Programs, EachFrameClassWritesOneEntryLineNamedAfterIt) {
  const auto observed = ObservedDaemons();
  for (const Expected& e : ExpectedDaemons()) {
    SCOPED_TRACE(e.program);
    const Observed o = observed.at(e.program)();
    std::map<std::string, int> count;
    for (const std::string& record : o.entryRecords) ++count[record.substr(record.find(' ') + 1)];

    std::vector<std::string> classes = {"Config", "DataContext", "RimoInterface", "ActionMgr"};
    classes.insert(classes.end(), e.activities.begin(), e.activities.end());
    for (const std::string& name : classes) {
      // count[name] inserts a zero for a missing name, so an absent entry line fails as 0 instead
      // of being skipped; none of the inserted names starts with a frame prefix checked below.
      EXPECT_EQ(count[name], 1) << name;
      EXPECT_EQ(count["~" + name], 1) << "~" << name;
    }
    // No record names a frame template instead of the daemon's class.
    for (const auto& [function, n] : count) {
      for (const char* frame : {"Program", "WorkerActivity"}) {
        // rfind(prefix, 0) returns 0 only when the function name starts with the prefix, so a
        // record such as "ProgramX" or "~WorkerActivity" fails here.
        EXPECT_NE(function.rfind(frame, 0), 0u) << function;
        EXPECT_NE(function.rfind(std::string("~") + frame, 0), 0u) << function;
      }
    }
  }
}

}  // namespace
}  // namespace qe::programtest
