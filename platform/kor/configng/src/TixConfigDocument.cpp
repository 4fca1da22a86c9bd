/*
 * Holds configuration as named instances, each a tree of map, sequence and scalar nodes that carry
 * a path, a source position and a declared data type. Documents come from YAML (LoadFromString and
 * LoadFromFile through Loader) or from a TixConfigMapBuilder. Merge overlays another document and
 * records changes of kind and type as warnings. Check reports those warnings plus each typed
 * scalar whose text does not parse as its type, and ToYaml writes the instances back in stored
 * order. Paths use one scheme throughout: "name/member" for map members and "name[i]" for sequence
 * elements, rebuilt by AssignChildPaths whenever a subtree is copied to a new place.
 */
#include <kor/configng/TixConfigDocument.hpp>

#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace kor::configng {

using Node = TixConfigInstanceNode;

// ---------------------------------------------------------------- nodes

Node Node::Clone() const {
    // Builds a separate tree: metadata is copied field by field and each child is produced by a
    // recursive Clone, so edits to the copy do not reach this node's children.
    Node copy(impl_->kind);
    auto& target = copy.GetImpl();
    target.path = impl_->path;
    target.source = impl_->source;
    target.tag = impl_->tag;
    target.anchor = impl_->anchor;
    target.line = impl_->line;
    target.column = impl_->column;
    copy.SetDataType(GetDataType());
    switch (impl_->kind) {
    case TixConfigNodeKind::SEQUENCE:
        for (const auto& element : Elements()) {
            copy.Elements().push_back(element.Clone());
        }
        break;
    case TixConfigNodeKind::MAP:
        for (const auto& member : Members()) {
            copy.Members().emplace_back(member.first, member.second.Clone());
        }
        break;
    default:
        // Any kind other than sequence or map is treated as a scalar, whose value is copied
        // directly.
        target.value = std::get<TixConfigScalarValue>(impl_->value);
        break;
    }
    return copy;
}

// Rewrites the path of every descendant from this node's own path, so it belongs after SetPath on
// a moved or cloned subtree. Example: a node at "db" with a member "hosts" holding a list gives
// "db/hosts", then "db/hosts[0]" and "db/hosts[1]". Scalars have no children and are left as they
// are.
void Node::AssignChildPaths() {
    if (impl_->kind == TixConfigNodeKind::SEQUENCE) {
        std::uint64_t index = 0;
        for (auto& element : Elements()) {
            element.SetPath(impl_->path + "[" + std::to_string(index++) + "]");
            element.AssignChildPaths();
        }
    } else if (impl_->kind == TixConfigNodeKind::MAP) {
        for (auto& member : Members()) {
            member.second.SetPath(impl_->path + "/" + member.first);
            member.second.AssignChildPaths();
        }
    }
}

// ---------------------------------------------------------------- issues

bool TixConfigDocumentIssues::HasErrors() const {
    // True as soon as any issue is an error; an empty list gives false.
    for (const auto& issue : issues_) {
        if (issue.IsError()) return true;
    }
    return false;
}

// Every issue that is not an error counts as a warning, so this is true if any such issue exists.
bool TixConfigDocumentIssues::HasWarnings() const {
    for (const auto& issue : issues_) {
        if (!issue.IsError()) return true;
    }
    return false;
}

// ---------------------------------------------------------------- namespace

const Node& TixConfigInstanceNamespace::operator[](const std::string& name) const {
    // Linear search in insertion order; the first entry with the name is returned.
    for (const auto& entry : instances_) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    // An unknown name throws instead of inserting an entry.
    throw TixConfigNotFoundError("Instance " + name + " not defined");
}

Node& TixConfigInstanceNamespace::operator[](const std::string& name) {
    const auto& self = *this;
    // Reuses the const lookup; the const_cast is allowed because the namespace reached through
    // this overload is not const.
    return const_cast<Node&>(self[name]);
}

bool TixConfigInstanceNamespace::HasMember(const std::string& name) const {
    for (const auto& entry : instances_) {
        if (entry.first == name) return true;
    }
    return false;
}

// Names come back in insertion order, one per entry.
std::vector<std::string> TixConfigInstanceNamespace::GetNames() const {
    std::vector<std::string> names;
    names.reserve(instances_.size());
    for (const auto& entry : instances_) {
        names.push_back(entry.first);
    }
    return names;
}

// ---------------------------------------------------------------- builder

TixConfigMapBuilder::TixConfigMapBuilder() : root_(TixConfigNodeKind::MAP) {}

// Returns a proxy; nothing is created until it is resolved by a nested [] or an assignment.
TixConfigMapBuilder::NodeReference TixConfigMapBuilder::operator[](const std::string& name) {
    return NodeReference(root_, name);
}

// Finds the member named name_ in the parent, or appends an empty map node under that name. This
// is how builder["a"]["b"] creates "a" on the way to "b", and later calls with the same name find
// the same member.
Node& TixConfigMapBuilder::NodeReference::Resolve() const {
    auto& members = const_cast<Node&>(parent_).Members();
    for (auto& member : members) {
        if (member.first == name_) {
            return member.second;
        }
    }
    members.emplace_back(name_, Node(TixConfigNodeKind::MAP));
    return members.back().second;
}

TixConfigMapBuilder::NodeReference TixConfigMapBuilder::NodeReference::operator[](const std::string& name) const {
    Node& here = Resolve();
    // A member that already holds a sequence or scalar cannot take named children. For example,
    // assigning a leaf to "a" and then using builder["a"]["b"] throws here.
    if (here.GetKind() != TixConfigNodeKind::MAP) {
        throw TixConfigTypeError("Member " + name_ + " of the map builder holds a " +
                                 nodeKindToString(here.GetKind()) + " node, not a map");
    }
    return NodeReference(here, name);
}

// Replaces whatever the member held, creating it first if absent; paths are assigned later by
// SetInstancesFromMap.
TixConfigMapBuilder::NodeReference& TixConfigMapBuilder::NodeReference::operator=(const Node& node) {
    Resolve() = node;
    return *this;
}

// ---------------------------------------------------------------- document

TixConfigDocument::TixConfigDocument(const TixConfigDocument& other) : mergeIssues_(other.mergeIssues_) {
    // Each instance is cloned, so this copy gets its own node trees.
    for (const auto& entry : other.instances_.Entries()) {
        instances_.Entries().emplace_back(entry.first, entry.second.Clone());
    }
}

TixConfigDocument& TixConfigDocument::operator=(const TixConfigDocument& other) {
    if (this != &other) {
        // The full clone is built before this document is assigned.
        TixConfigDocument copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Replaces all instances with clones of the builder's top-level members, each rooted at its member
// name. The builder keeps its own tree, and merge issues already recorded stay.
void TixConfigDocument::SetInstancesFromMap(const TixConfigMapBuilder& builder) {
    TixConfigInstanceNamespace fresh;
    for (const auto& member : builder.GetRoot().Members()) {
        Node copy = member.second.Clone();
        copy.SetPath(member.first);
        copy.AssignChildPaths();
        fresh.Entries().emplace_back(member.first, copy);
    }
    // Assigned only after every clone has been made, so a throw while cloning leaves the old
    // instances in place.
    instances_ = std::move(fresh);
}

namespace {

// A type counts as set when it is anything other than BASIC_TYPE_UNDEFINED.
bool IsTyped(kor::common::TixBasicDataType type) {
    return type != kor::common::BASIC_TYPE_UNDEFINED;
}

// Integers of any width are one family, and so are the floating types: a
// file's "!!int" over a registered int is no change of type.
int TypeFamily(kor::common::TixBasicDataType type) {
    // The integer types listed here map to -1 and float and double to -2. Every other type is
    // returned as its own enum value, so it matches only itself.
    switch (type) {
    case kor::common::BASIC_TYPE_INT8:
    case kor::common::BASIC_TYPE_UINT8:
    case kor::common::BASIC_TYPE_INT16:
    case kor::common::BASIC_TYPE_UINT16:
    case kor::common::BASIC_TYPE_INT32:
    case kor::common::BASIC_TYPE_UINT32:
    case kor::common::BASIC_TYPE_INT64:
        return -1;
    case kor::common::BASIC_TYPE_FLOAT:
    case kor::common::BASIC_TYPE_DOUBLE:
        return -2;
    default:
        return static_cast<int>(type);
    }
}

// Overlays source onto target in place and appends warnings to issues; source is only read and
// cloned. Target paths are kept, and every subtree copied in gets paths under them.
void MergeNode(Node& target, const Node& source, std::vector<TixConfigDocumentIssue>& issues) {
    const auto targetKind = target.GetKind();
    const auto sourceKind = source.GetKind();
    // A change between map, sequence and scalar cannot be merged: the warning is recorded and
    // source replaces the target wholesale.
    if (targetKind != sourceKind) {
        issues.emplace_back(TixConfigDocumentIssue::Severity::Warning, target.GetPath(),
                            "Node " + target.GetPath() + " changes kind from " + nodeKindToString(targetKind) +
                                " to " + nodeKindToString(sourceKind));
        // The path is saved first because the clone carries source's path.
        const std::string path = target.GetPath();
        target = source.Clone();
        target.SetPath(path);
        target.AssignChildPaths();
        return;
    }
    if (targetKind == TixConfigNodeKind::MAP) {
        // Members present on both sides merge recursively. The others are appended after the
        // target's own members, so the target's order is kept.
        for (const auto& member : source.Members()) {
            bool merged = false;
            for (auto& existing : target.Members()) {
                if (existing.first == member.first) {
                    MergeNode(existing.second, member.second, issues);
                    merged = true;
                    break;
                }
            }
            if (!merged) {
                Node copy = member.second.Clone();
                copy.SetPath(target.GetPath() + "/" + member.first);
                copy.AssignChildPaths();
                target.Members().emplace_back(member.first, copy);
            }
        }
        return;
    }
    // Sequences are not merged element by element: the source list replaces the target list, with
    // no warning.
    if (targetKind == TixConfigNodeKind::SEQUENCE) {
        const std::string path = target.GetPath();
        target = source.Clone();
        target.SetPath(path);
        target.AssignChildPaths();
        return;
    }
    // Scalars: the text is replaced; the type follows the rules above.
    const auto oldType = target.GetDataType().GetBasicDataType();
    const auto newType = source.GetDataType().GetBasicDataType();
    const auto& text = source.GetScalarValueImpl();
    // Worked cases: a target of INT32 with a source of INT64 (from a !!int tag) is the same
    // family, so there is no warning and the type stays INT32. A target of STRING with a source of
    // DOUBLE warns, and the type becomes DOUBLE. An untyped source neither warns nor changes the
    // target's type.
    const bool sameFamily = TypeFamily(oldType) == TypeFamily(newType);
    if (IsTyped(oldType) && IsTyped(newType) && !sameFamily) {
        issues.emplace_back(TixConfigDocumentIssue::Severity::Warning, target.GetPath(),
                            "Node " + target.GetPath() + " re-registered with type " +
                                kor::common::basicDataTypeToString(newType) + ", was " +
                                kor::common::basicDataTypeToString(oldType));
    }
    // The text always comes from source, together with source's assigned type, even when a warning
    // was raised.
    target.GetScalarValueImpl().SetText(text.GetText(), text.GetAssignedType());
    if (IsTyped(newType) && !sameFamily) {
        target.SetDataType(TixConfigDataType(newType));
    }
}

// Walks the tree and tries to read each scalar as its declared basic type, adding one error per
// scalar that fails. Leaves of types not listed below, such as strings and untyped ones, are not
// checked.
void CheckNode(const Node& node, TixConfigDocumentIssues& issues) {
    switch (node.GetKind()) {
    case TixConfigNodeKind::SEQUENCE:
        for (const auto& element : node.Elements()) CheckNode(element, issues);
        return;
    case TixConfigNodeKind::MAP:
        for (const auto& member : node.Members()) CheckNode(member.second, issues);
        return;
    default:
        break;
    }
    const auto& scalar = node.GetScalarValueImpl();
    try {
        switch (node.GetDataType().GetBasicDataType()) {
        // The narrower integer types are read as int, and UINT32 and INT64 as long, so the range
        // tested is that of int or long.
        case kor::common::BASIC_TYPE_BOOLEAN: (void)scalar.As<bool>(); break;
        case kor::common::BASIC_TYPE_INT8:
        case kor::common::BASIC_TYPE_UINT8:
        case kor::common::BASIC_TYPE_INT16:
        case kor::common::BASIC_TYPE_UINT16:
        case kor::common::BASIC_TYPE_INT32: (void)scalar.As<int>(); break;
        case kor::common::BASIC_TYPE_UINT32:
        case kor::common::BASIC_TYPE_INT64: (void)scalar.As<long>(); break;
        case kor::common::BASIC_TYPE_FLOAT:
        case kor::common::BASIC_TYPE_DOUBLE: (void)scalar.As<double>(); break;
        case kor::common::BASIC_TYPE_BINARY: (void)scalar.As<Binary>(); break;
        default: break;
        }
    } catch (const std::exception& e) {
        // The parser's own message is appended, for example that the text is out of range for int.
        issues.Add(TixConfigDocumentIssue(TixConfigDocumentIssue::Severity::Error, node.GetPath(),
                                          "Value of node " + node.GetPath() + " does not fit its type " +
                                              kor::common::basicDataTypeToString(
                                                  node.GetDataType().GetBasicDataType()) +
                                              ": " + e.what()));
    }
}

}  // namespace

// Overlays other onto this document. Other's recorded issues come first; then each of its
// instances merges with the same-named one here, or is appended as a clone in other's order.
void TixConfigDocument::Merge(const TixConfigDocument& other) {
    if (&other == this) {
        // Merging walks `other` while it changes this document.
        const TixConfigDocument copy(other);
        Merge(copy);
        return;
    }
    for (const auto& issue : other.mergeIssues_) {
        mergeIssues_.push_back(issue);
    }
    for (const auto& entry : other.instances_.Entries()) {
        bool merged = false;
        for (auto& existing : instances_.Entries()) {
            if (existing.first == entry.first) {
                // Issues go straight into mergeIssues_, so every later Check reports them.
                MergeNode(existing.second, entry.second, mergeIssues_);
                merged = true;
                break;
            }
        }
        if (!merged) {
            Node copy = entry.second.Clone();
            copy.SetPath(entry.first);
            copy.AssignChildPaths();
            instances_.Entries().emplace_back(entry.first, copy);
        }
    }
}

// Collects issues without changing the document: merge warnings first, then errors from checking
// scalars in instance order. The errors are recomputed on each call.
TixConfigDocumentIssues TixConfigDocument::Check() const {
    TixConfigDocumentIssues issues;
    for (const auto& issue : mergeIssues_) {
        issues.Add(issue);
    }
    for (const auto& entry : instances_.Entries()) {
        CheckNode(entry.second, issues);
    }
    return issues;
}

// ---------------------------------------------------------------- YAML

namespace {

// Converts a parsed yaml-cpp tree into nodes. One Loader serves a whole document, so the node
// limit covers all its instances together, and source names the document in messages and node
// metadata.
struct Loader {
    std::string source;
    std::size_t nodes = 0;

    // Throws a TixConfigError naming source and, when yaml-cpp gives a mark, the line and column.
    // yaml-cpp marks are 0-based, hence the +1.
    [[noreturn]] void Fail(const YAML::Node& at, const std::string& what) const {
        const auto mark = at.Mark();
        std::string where = source;
        if (!mark.is_null()) {
            where += ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
        }
        throw TixConfigError("Configuration document " + where + ": " + what);
    }

    Node Convert(const YAML::Node& in, const std::string& path, std::size_t depth) {
        // Instance roots enter at depth 1 and each level adds one, so depth kMaxDepth is still
        // accepted and one more level fails.
        if (depth > TixConfigDocument::kMaxDepth) {
            Fail(in, "nesting deeper than " + std::to_string(TixConfigDocument::kMaxDepth) + " levels");
        }
        // Aliases make shared subtrees that a copy expands: count every node.
        if (++nodes > TixConfigDocument::kMaxNodes) {
            Fail(in, "more than " + std::to_string(TixConfigDocument::kMaxNodes) + " nodes");
        }
        switch (in.Type()) {
        case YAML::NodeType::Sequence: {
            Node out(TixConfigNodeKind::SEQUENCE);
            Annotate(out, in, path);
            std::uint64_t index = 0;
            // Each element's path extends the sequence path with its index, matching
            // AssignChildPaths.
            for (const auto& element : in) {
                out.Elements().push_back(Convert(element, path + "[" + std::to_string(index++) + "]", depth + 1));
            }
            return out;
        }
        case YAML::NodeType::Map: {
            Node out(TixConfigNodeKind::MAP);
            Annotate(out, in, path);
            for (const auto& member : in) {
                // Keys that are maps or sequences have no name to use in paths and are refused.
                if (!member.first.IsScalar()) {
                    Fail(member.first, "a key of node " + path + " is not a scalar");
                }
                const std::string name = member.first.Scalar();
                out.Members().emplace_back(name, Convert(member.second, path + "/" + name, depth + 1));
            }
            return out;
        }
        case YAML::NodeType::Scalar:
            return ConvertScalar(in, in.Scalar(), path);
        default:  // null or undefined: an empty leaf
            return ConvertScalar(in, std::string(), path);
        }
    }

    // Maps the standard YAML core tags to basic types. Any other tag, or none, leaves the node
    // untyped, while Annotate still keeps the tag text.
    Node ConvertScalar(const YAML::Node& in, const std::string& text, const std::string& path) {
        Node out(TixConfigNodeKind::SCALAR);
        Annotate(out, in, path);
        auto type = kor::common::BASIC_TYPE_UNDEFINED;
        const std::string& tag = in.Tag();
        // Binary text is checked as Base64 here, so a bad value fails the load with its position.
        if (tag == "tag:yaml.org,2002:binary") {
            type = kor::common::BASIC_TYPE_BINARY;
            try {
                (void)Binary::FromBase64(text);
            } catch (const std::exception& e) {
                Fail(in, "binary node " + path + ": " + e.what());
            }
        } else if (tag == "tag:yaml.org,2002:int") {
            type = kor::common::BASIC_TYPE_INT64;
        } else if (tag == "tag:yaml.org,2002:float") {
            type = kor::common::BASIC_TYPE_DOUBLE;
        } else if (tag == "tag:yaml.org,2002:bool") {
            type = kor::common::BASIC_TYPE_BOOLEAN;
        } else if (tag == "tag:yaml.org,2002:str") {
            type = kor::common::BASIC_TYPE_STRING;
        }
        // The text's assigned type stays undefined; the tag's type is recorded as the node's data
        // type instead.
        out.GetScalarValueImpl().SetText(text, kor::common::BASIC_TYPE_UNDEFINED);
        out.SetDataType(TixConfigDataType(type));
        return out;
    }

    // Line and column are stored 1-based, or as -1 when yaml-cpp gives no mark.
    void Annotate(Node& out, const YAML::Node& in, const std::string& path) const {
        auto& impl = out.GetImpl();
        impl.path = path;
        impl.source = source;
        impl.tag = in.Tag();
        const auto mark = in.Mark();
        impl.line = mark.is_null() ? -1 : mark.line + 1;
        impl.column = mark.is_null() ? -1 : mark.column + 1;
    }
};

// Text with control characters is written double-quoted: the emitter would
// write some of them (a carriage return after a colon) plain, in a form
// that reads back differently or not at all.
void EmitText(YAML::Emitter& out, const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL count as control characters; bytes from 0x80 up do not.
        if (byte < 0x20 || byte == 0x7f) {
            out << YAML::DoubleQuoted << text;
            return;
        }
    }
    out << text;
}

// The reader takes a simple key of at most 1024 characters as written, and
// escaping can make a key up to ten times longer; a key that might pass the
// limit is written in the explicit "? key" form.
void EmitKey(YAML::Emitter& out, const std::string& key) {
    // Since escapes are at most ten times longer, a 100-character key stays within 1000
    // characters, under the reader's 1024.
    constexpr std::size_t kSimpleKeyLimit = 100;
    if (key.size() > kSimpleKeyLimit) {
        out << YAML::LongKey;
    }
    out << YAML::Key;
    EmitText(out, key);
    out << YAML::Value;
}

// Writes the tree in stored order. Only binary leaves get a tag; other scalars are written as
// their text alone, so declared types other than binary do not appear in the output.
void EmitNode(YAML::Emitter& out, const Node& node) {
    switch (node.GetKind()) {
    case TixConfigNodeKind::SEQUENCE:
        out << YAML::BeginSeq;
        for (const auto& element : node.Elements()) EmitNode(out, element);
        out << YAML::EndSeq;
        return;
    case TixConfigNodeKind::MAP:
        out << YAML::BeginMap;
        for (const auto& member : node.Members()) {
            EmitKey(out, member.first);
            EmitNode(out, member.second);
        }
        out << YAML::EndMap;
        return;
    default:
        break;
    }
    const auto& text = node.GetScalarValueImpl().GetText();
    if (node.GetDataType().GetBasicDataType() == kor::common::BASIC_TYPE_BINARY) {
        try {
            // Decoded here and re-encoded by yaml-cpp's Binary output, which writes the value with
            // its binary tag.
            const auto bytes = Binary::FromBase64(text);
            out << YAML::Binary(bytes.data().data(), bytes.size());
            return;
        } catch (const TixConfigError&) {
            // Not valid Base64: written as plain text below.
        }
    }
    EmitText(out, text);
}

// The error for a text the YAML reader refuses: the document, the position
// and the reader's message without the piece of text that some messages
// append after a colon (an escape, an anchor name), so that the error of
// any file, whatever it holds, repeats nothing of it.
TixConfigError NotYaml(const std::string& sourceName, const YAML::Exception& e) {
    std::string where = sourceName;
    if (!e.mark.is_null()) {
        where += ":" + std::to_string(e.mark.line + 1) + ":" + std::to_string(e.mark.column + 1);
    }
    // Keeps the message up to its first ": ". A message without one is kept whole, since find then
    // returns npos.
    const std::string reason = e.msg.substr(0, e.msg.find(": "));
    return TixConfigError("Configuration document " + where + " is not valid YAML: " + reason);
}

}  // namespace

// Both parse errors and yaml-cpp errors raised while walking the tree are reported through
// NotYaml.
TixConfigDocument TixConfigDocument::LoadFromString(const std::string& yaml, const std::string& sourceName) {
    YAML::Node root;
    try {
        root = YAML::Load(yaml);
    } catch (const YAML::Exception& e) {
        throw NotYaml(sourceName, e);
    }
    TixConfigDocument document;
    Loader loader{sourceName};
    try {
        // An empty text, or one holding only null, gives a document with no instances.
        if (root.IsNull() || !root.IsDefined()) {
            return document;
        }
        if (!root.IsMap()) {
            loader.Fail(root, "the top level is not a map of instances");
        }
        for (const auto& member : root) {
            if (!member.first.IsScalar()) {
                loader.Fail(member.first, "an instance name is not a scalar");
            }
            const std::string name = member.first.Scalar();
            // Each instance is converted with its name as root path at depth 1, and names keep the
            // file's order.
            document.instances_.Entries().emplace_back(name, loader.Convert(member.second, name, 1));
        }
    } catch (const YAML::Exception& e) {
        throw NotYaml(sourceName, e);
    }
    return document;
}

TixConfigDocument TixConfigDocument::LoadFromFile(const std::string& path) {
    // Binary mode reads the bytes unchanged, so line ends reach the YAML reader as written.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw TixConfigError("Configuration file " + path + " cannot be read");
    }
    std::ostringstream text;
    text << in.rdbuf();
    // A failed read shows as badbit after the copy. The file path becomes the source name in later
    // messages.
    if (in.bad()) {
        throw TixConfigError("Configuration file " + path + " cannot be read");
    }
    return LoadFromString(text.str(), path);
}

// Writes only the instances; merge issues are not part of the output.
std::string TixConfigDocument::ToYaml() const {
    YAML::Emitter out;
    // ASCII output: a text with bytes that are not UTF-8 (or that look like
    // a byte-order mark) is escaped instead of changing how the output reads.
    out.SetOutputCharset(YAML::EscapeNonAscii);
    out << YAML::BeginMap;
    for (const auto& entry : instances_.Entries()) {
        EmitKey(out, entry.first);
        EmitNode(out, entry.second);
    }
    out << YAML::EndMap;
    // The emitter's text ends without a newline, so one is added.
    return std::string(out.c_str()) + "\n";
}

}  // namespace kor::configng
