#pragma once
// Typed parameter access of the framework's configuration store: the bodies
// of pov::Config::GetParam<T> and pov::Config::AddParam<T>. The configuration
// library includes this header once and instantiates them for the types
// that exist; everybody else includes <pov/Config.hpp> only.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <kor/configng/TixConfigDocument.hpp>
#include <pov/Config.hpp>
#include <pov/Logger.hpp>
#include <pov/sourceBaseName.hpp>
#include <povExceptionHelper.hpp>
#include <qe/logtext/LogText.hpp>

namespace pov {
namespace config_detail {

// The base name of this header, for the entry records.
constexpr const char* SourceBaseName() { return pov::SourceBaseName(__FILE__); }

// A key cut at every "/"; adjacent separators are not merged, so empty
// parts are ordinary names and the empty key is one empty part.
inline std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  boost::split(parts, key, boost::is_any_of("/"));
  return parts;
}

}  // namespace config_detail

template <typename T>
T Config::GetParam(const std::string& key) const {
  log4cplus::Logger& logger = GetLogger();
  LOG4CPLUS_TRACE(logger, config_detail::SourceBaseName() << " " << "GetParam" << " " << __LINE__);

  ReadLock lock(configMutex_);
  if (!config_) {
    const std::string text = "No configuration available.";
    LOG4CPLUS_ERROR(logger, text);
    POV_THROW(text);
  }
  try {
    const std::vector<std::string> parts = config_detail::SplitKey(key);
    if (parts.size() < 2) {
      const std::string text = "Key " + key + " has no root/leaf node(s).";
      LOG4CPLUS_ERROR(logger, text);
      POV_THROW(text);
    }
    // The first part names a top-level entry as it is: no element index.
    const kor::configng::TixConfigInstanceNode* node = &config_->Instances()[parts[0]];
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string name = parts[i];
      int index = -1;
      SplitVectorStr(parts[i], name, index);
      if (!node->HasMember(name)) {
        const std::string text = "Configuration parameter " + key + " does not exists.";
        LOG4CPLUS_ERROR(logger, text);
        POV_THROW(text);
      }
      if (index == -1) {
        node = &(*node)[name];
      } else {
        node = &(*node)[name][static_cast<std::uint64_t>(index)];
      }
    }
    return node->template GetValue<T>();
  } catch (const std::exception& e) {
    const std::string text = "Reading configuration parameter <" + key + ">: " + e.what();
    LOG4CPLUS_ERROR(logger, qe::logtext::LogText(text));
    POV_THROW(text);
  }
}

template <typename T>
void Config::AddParam(const std::string& key, const T& value) {
  log4cplus::Logger& logger = GetLogger();
  LOG4CPLUS_TRACE(logger, config_detail::SourceBaseName() << " " << "AddParam" << " " << __LINE__);

  const std::vector<std::string> parts = config_detail::SplitKey(key);
  if (parts.size() < 2) {
    const std::string text = "Key " + key + " has no root/leaf node(s).";
    LOG4CPLUS_ERROR(logger, text);
    POV_THROW(text);
  }

  // A one-key map. Every part is a plain member name here, an empty part a
  // member with an empty name.
  kor::configng::TixConfigMapBuilder builder;
  auto reference = builder[parts[0]];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    reference = reference[parts[i]];
  }
  kor::configng::TixConfigInstanceNode leaf(kor::configng::TixConfigNodeKind::SCALAR);
  leaf.SetValue<T>(value);
  reference = leaf;

  kor::configng::TixConfigDocumentIssues issues;
  {
    WriteLock lock(configMutex_);
    if (!config_) {
      config_.emplace();
      config_->SetInstancesFromMap(builder);
    } else {
      kor::configng::TixConfigDocument addition;
      addition.SetInstancesFromMap(builder);
      MergeConfig(addition, lock);
    }
    issues = config_->Check();
  }

  if (issues.HasErrors() || issues.HasWarnings()) {
    for (const auto& issue : issues) {
      LOG4CPLUS_ERROR(logger, "Config. issue: " << qe::logtext::LogText(issue.GetMessage()));
    }
    const std::string text = "Error/warning while adding key " + key;
    LOG4CPLUS_ERROR(logger, text);
    POV_THROW(text);
  }
}

}  // namespace pov
