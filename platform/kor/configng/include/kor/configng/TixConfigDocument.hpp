#pragma once

// The configuration document: named instances (top-level entries), each a
// tree of nodes. Documents are built from a map builder or read from YAML,
// merged (maps merged member by member, scalars and sequences replaced) and
// checked (typed leaves that do not convert, keys re-registered with
// another type or kind).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <kor/configng/TixConfigNode.hpp>

namespace kor::configng {

class TixConfigDocumentIssue {
public:
    enum class Severity { Error, Warning };

    TixConfigDocumentIssue(Severity severity, std::string path, std::string message)
        : severity_(severity), path_(std::move(path)), message_(std::move(message)) {}

    Severity GetSeverity() const { return severity_; }
    bool IsError() const { return severity_ == Severity::Error; }
    const std::string& GetPath() const { return path_; }
    const std::string& GetMessage() const { return message_; }

private:
    Severity severity_;
    std::string path_;
    std::string message_;
};

class TixConfigDocumentIssues {
public:
    using const_iterator = std::vector<TixConfigDocumentIssue>::const_iterator;

    bool HasErrors() const;
    bool HasWarnings() const;
    bool empty() const { return issues_.empty(); }
    std::size_t size() const { return issues_.size(); }
    const_iterator begin() const { return issues_.begin(); }
    const_iterator end() const { return issues_.end(); }
    void Add(TixConfigDocumentIssue issue) { issues_.push_back(std::move(issue)); }

private:
    std::vector<TixConfigDocumentIssue> issues_;
};

// The top-level entries of a document, by name, in their stored order.
class TixConfigInstanceNamespace {
public:
    // The first instance of that name; TixConfigNotFoundError
    // "Instance <name> not defined" when there is none.
    TixConfigInstanceNode& operator[](const std::string& name);
    const TixConfigInstanceNode& operator[](const std::string& name) const;
    bool HasMember(const std::string& name) const;
    std::vector<std::string> GetNames() const;
    std::size_t size() const { return instances_.size(); }

    std::vector<TixConfigInstanceNode::Member>& Entries() { return instances_; }
    const std::vector<TixConfigInstanceNode::Member>& Entries() const { return instances_; }

private:
    std::vector<TixConfigInstanceNode::Member> instances_;
};

// Builds a map tree key by key:
//
//     TixConfigMapBuilder builder;
//     auto ref = builder["cfg"];
//     ref = ref["estimate"];
//     ref = ref["period_ms"];
//     ref = node;               // stores the node under cfg/estimate/period_ms
class TixConfigMapBuilder {
public:
    class NodeReference {
    public:
        // The member `name` below this reference; intermediate maps are
        // created on the way. TixConfigTypeError when this reference holds
        // a node that is not a map.
        NodeReference operator[](const std::string& name) const;
        // Rebinds this reference to the place `other` names.
        NodeReference& operator=(const NodeReference& other) = default;
        NodeReference(const NodeReference&) = default;
        // Stores `node` at the place this reference names.
        NodeReference& operator=(const TixConfigInstanceNode& node);

    private:
        friend class TixConfigMapBuilder;
        NodeReference(TixConfigInstanceNode parent, std::string name)
            : parent_(std::move(parent)), name_(std::move(name)) {}
        TixConfigInstanceNode& Resolve() const;

        TixConfigInstanceNode parent_;
        std::string name_;
    };

    TixConfigMapBuilder();
    NodeReference operator[](const std::string& name);
    const TixConfigInstanceNode& GetRoot() const { return root_; }

private:
    TixConfigInstanceNode root_;
};

class TixConfigDocument {
public:
    TixConfigDocument() = default;
    // Copies are deep: a copy shares no node with the original.
    TixConfigDocument(const TixConfigDocument& other);
    TixConfigDocument& operator=(const TixConfigDocument& other);
    TixConfigDocument(TixConfigDocument&&) noexcept = default;
    TixConfigDocument& operator=(TixConfigDocument&&) noexcept = default;

    TixConfigInstanceNamespace& Instances() { return instances_; }
    const TixConfigInstanceNamespace& Instances() const { return instances_; }

    // Replaces the instances with (copies of) the builder's top-level members.
    void SetInstancesFromMap(const TixConfigMapBuilder& builder);

    // Merges `other` into this document: a map takes the members it lacks
    // and merges those it has; a scalar or sequence is replaced. A leaf
    // without a type of its own (text read from a file, or set with
    // GetScalarValueImpl().SetText(text, BASIC_TYPE_UNDEFINED), as a
    // command-line override should be) keeps the type of the leaf it
    // replaces, so the check then tells whether the new text fits. Replacing
    // a typed leaf by one of another type (integers of any width count as one
    // type, and so do float and double), or a node by one of another kind,
    // is recorded as a warning.
    void Merge(const TixConfigDocument& other);

    // Issues of the whole document: those recorded by merges, and an error
    // for every typed leaf whose text does not convert to its type.
    TixConfigDocumentIssues Check() const;

    // Reads a YAML document whose top level is a map of instances (an empty
    // document has no instances). Plain leaves are text without a type;
    // "!!binary" leaves are binary (Base64-checked), "!!int", "!!float",
    // "!!bool" and "!!str" leaves get those types. Every failure is a
    // TixConfigError naming the source.
    static TixConfigDocument LoadFromString(const std::string& yaml, const std::string& sourceName = "<string>");
    static TixConfigDocument LoadFromFile(const std::string& path);

    // YAML text of the document (binary leaves as "!!binary").
    std::string ToYaml() const;

    // Limits of what a loaded document may hold.
    static constexpr std::size_t kMaxDepth = 64;
    static constexpr std::size_t kMaxNodes = 100000;

private:
    TixConfigInstanceNamespace instances_;
    std::vector<TixConfigDocumentIssue> mergeIssues_;
};

}  // namespace kor::configng
