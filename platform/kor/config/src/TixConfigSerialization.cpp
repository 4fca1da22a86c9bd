/*
 * Converts configuration records and metadata to and from compact JSON text through boost property
 * trees. A record stores its class, its name and a fields object keyed by field name; each field
 * holds its value, its basic type number and optionally its metadata. Reading rebuilds the record
 * from a fixed set of classes. Metadata can hold a record whose fields hold metadata again, so
 * writing and reading share a per-thread nesting counter. JSON text is also checked for bracket
 * depth before the parser sees it.
 */
#include <kor/config/TixConfigSerialization.hpp>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <kor/config/TixConfigException.hpp>
#include <kor/config/TixDataPointMetadataFactory.hpp>
#include <kor/config/classes/TixRimoDataPointInfo.hpp>
#include <mdBase.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::config::serialization {

namespace {

using boost::property_tree::ptree;

// Stored metadata holds a record whose fields hold metadata: bound the
// nesting both ways, so neither corrupt stored data nor a record that
// refers to itself can recurse without end.
constexpr int kMaxNesting = 8;
// Thread-local, so recursion on one thread never counts against another.
thread_local int nesting = 0;

struct NestingGuard {
    NestingGuard() {
        if (++nesting > kMaxNesting) {
            // Undoes its own increment because the destructor does not run when the constructor
            // throws.
            --nesting;
            TIX_THROW(kor::config::TixConfigException, "Stored configuration data is nested too deeply");
        }
    }
    ~NestingGuard() { --nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// The JSON reader recurses once per level: refuse deep text before it runs.
constexpr int kMaxJsonDepth = 64;

// Counts brackets outside string literals and returns true as soon as depth passes kMaxJsonDepth;
// for example, [[1]] reaches depth 2. The character after each backslash is skipped, so an escaped
// quote does not end a string.
bool JsonTooDeep(const std::string& text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

ptree ParseJson(const std::string& text, const char* what) {
    if (JsonTooDeep(text)) {
        TIX_THROW(kor::config::TixConfigException, std::string("Stored ") + what + " is nested too deeply");
    }
    ptree tree;
    std::istringstream in(text);
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        TIX_THROW(kor::config::TixConfigException, std::string("Stored ") + what + " is not valid: " + e.what());
    }
    return tree;
}

std::string WriteJson(const ptree& tree) {
    std::ostringstream out;
    // false turns off pretty printing, so the stored text is compact.
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

}  // namespace

// Only the two class names below are known; any other name throws.
std::shared_ptr<TixNodeContainer> CreateRecord(const std::string& className) {
    if (className == "TixRimoDataPointInfo") {
        return std::make_shared<classes::TixRimoDataPointInfo>();
    }
    if (className == "TixConfigRecord") {
        return std::make_shared<TixConfigRecord>();
    }
    TIX_THROW(kor::config::TixConfigException, "Unknown record class " + className);
}

ptree RecordToPtree(const TixNodeContainer& record) {
    // Metadata whose record holds a field described by that same metadata
    // would otherwise be written without end.
    const NestingGuard guard;
    const auto intTranslator = detail::ClassicTranslator<std::int32_t>();
    ptree tree;
    tree.put("class", record.getRecordClassName());
    tree.push_back(std::make_pair("name", ptree(record.name)));
    ptree fields;
    for (const auto& [fieldName, point] : record.dataPoints) {
        // Null points are skipped, so they do not survive a round trip.
        if (!point) {
            continue;
        }
        ptree field = point->toPtree();
        // The basic type is stored as a number beside the value, so reading can create the right
        // point before any metadata is known.
        field.put("type", static_cast<std::int32_t>(point->getValueType()), intTranslator);
        if (const auto metadata = point->getMetadata()) {
            field.add_child("metadata", metadata->get_property_tree());
        }
        // Field names are whole keys, never paths.
        fields.push_back(std::make_pair(fieldName, field));
    }
    tree.add_child("fields", fields);
    return tree;
}

std::shared_ptr<TixNodeContainer> RecordFromPtree(const ptree& tree) {
    const NestingGuard guard;
    const auto intTranslator = detail::ClassicTranslator<std::int32_t>();
    try {
        // A missing class defaults to TixConfigRecord and a missing name to empty. A missing or
        // non-numeric type throws a ptree_error, which is converted below.
        auto record = CreateRecord(tree.get<std::string>("class", "TixConfigRecord"));
        record->name = tree.get<std::string>("name", std::string());
        if (const auto fields = tree.get_child_optional("fields")) {
            for (const auto& [fieldName, field] : *fields) {
                const auto type = static_cast<kor::common::TixBasicDataType>(field.get<std::int32_t>("type", intTranslator));
                // Read the value first without metadata: a value stored before
                // its metadata changed still reads back.
                auto point = TixConfigRecord::createDataPoint(type, nullptr);
                point->fromPtree(field);
                if (const auto metadata = field.get_child_optional("metadata")) {
                    point->setMetadata(TixDataPointMetadataFactory::createFromPtree(*metadata));
                }
                // If a field name appears twice in the text, the later entry replaces the earlier
                // one.
                record->dataPoints[fieldName] = point;
            }
        }
        return record;
    } catch (const boost::property_tree::ptree_error& e) {
        TIX_THROW(kor::config::TixConfigException, std::string("Stored record is not valid: ") + e.what());
    }
}

std::string MetadataToText(const TixDataPointMetadataBase& metadata) {
    return WriteJson(metadata.get_property_tree());
}

std::shared_ptr<TixDataPointMetadataBase> MetadataFromText(const std::string& text) {
    const auto tree = ParseJson(text, "metadata");
    // The guard comes after parsing and covers the factory, whose metadata may read a nested
    // record that counts toward the same limit.
    const NestingGuard guard;
    try {
        return TixDataPointMetadataFactory::createFromPtree(tree);
    } catch (const boost::property_tree::ptree_error& e) {
        TIX_THROW(kor::config::TixConfigException, std::string("Stored metadata is not valid: ") + e.what());
    }
}

std::string RecordToText(const TixNodeContainer& record) {
    return WriteJson(RecordToPtree(record));
}

std::shared_ptr<TixNodeContainer> RecordFromText(const std::string& text) {
    return RecordFromPtree(ParseJson(text, "record"));
}

}  // namespace kor::config::serialization
