#pragma once
// A daemon's live-value database interface: the family layer's interface
// (a key prefix and the write adapter) with the program's entry records. The
// program derives from it, overrides SetConfig(const gan::app::Config&) for
// its configuration mirror and adds the writers of its monitoring values.
//
// An estimator holds two instances: the data context's, with the empty
// prefix, for the configuration mirror (main thread); and one that its
// database activity builds with the monitoring prefix, for one run.
#include <cstdint>
#include <string>
#include <vector>

#include <gan/app/RimoInterface.hpp>
#include <gan/frame/ModuleLogger.hpp>
#include <gan/frame/ProgramConfig.hpp>
#include <pov/Config.hpp>
#include <pov/tix/RimoAdapter.hpp>

namespace gan::frame {

// The entry lines of construction and destruction are the daemon's
// `RimoInterface`'s, which writes them itself.
template <class Program>
class ProgramRimoInterface : public gan::app::RimoInterface {
 public:
  explicit ProgramRimoInterface(const std::string& prefix) : gan::app::RimoInterface(prefix) {}
  ~ProgramRimoInterface() override = default;
};

// The live-value database client's time now, the stamp of every write.
std::int64_t RimoNow();

// Writes the parameters `keys` of `config` under prefix + key, each read and
// written with the type its entry in `params` registers (a key the table
// does not hold is read as text), each stamped with a fresh time. Stops at
// the first write that fails and returns false; true when all were written.
// Exceptions of the parameter reads pass to the caller.
bool MirrorConfigKeys(pov::tix::RimoAdapter& adapter, const std::string& prefix, const pov::Config& config,
                      const std::vector<std::string>& keys, const std::vector<ParamSpec>& params);

}  // namespace gan::frame
