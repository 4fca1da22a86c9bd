#pragma once

// Stored forms of metadata and records: JSON text of their property trees.
// Reading checks everything it is given; bad text raises
// kor::config::TixConfigException naming the problem.

#include <memory>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include <kor/config/TixConfigFwd.hpp>

namespace kor::config::serialization {

std::string MetadataToText(const TixDataPointMetadataBase& metadata);
std::shared_ptr<TixDataPointMetadataBase> MetadataFromText(const std::string& text);

std::string RecordToText(const TixNodeContainer& record);
std::shared_ptr<TixNodeContainer> RecordFromText(const std::string& text);

// Property-tree forms used inside the texts (a record is a subtree of
// stored metadata).
boost::property_tree::ptree RecordToPtree(const TixNodeContainer& record);
std::shared_ptr<TixNodeContainer> RecordFromPtree(const boost::property_tree::ptree& tree);

// Builds a new record of a stored class name ("TixConfigRecord",
// "TixRimoDataPointInfo"); TixConfigException for another name.
std::shared_ptr<TixNodeContainer> CreateRecord(const std::string& className);

}  // namespace kor::config::serialization
