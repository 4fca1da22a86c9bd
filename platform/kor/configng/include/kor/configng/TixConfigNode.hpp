#pragma once

// Nodes of a configuration document. The node handle's own operations
// (access by name and index, typed reads and assignments) are defined in
// tixConfigNode.hpp, included at the end; this header declares the class and
// keeps the document library's side of it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kor/common/TixBasicDataType.hpp>
#include <kor/configng/TixConfigError.hpp>
#include <kor/configng/TixConfigScalarValue.hpp>

namespace kor::configng {

enum class TixConfigNodeKind : std::int32_t {
    SCALAR = 1,
    SEQUENCE = 2,
    MAP = 3,
};

// Name of a kind for messages: "SCALAR", "SEQUENCE", "MAP".
const char* nodeKindToString(TixConfigNodeKind kind);

class TixConfigDataType {
public:
    TixConfigDataType() = default;
    explicit TixConfigDataType(kor::common::TixBasicDataType type) : basicType_(type) {}
    kor::common::TixBasicDataType GetBasicDataType() const { return basicType_; }

private:
    kor::common::TixBasicDataType basicType_ = kor::common::BASIC_TYPE_UNDEFINED;
};

// The document library's data of a node, shared by the copies of a handle.
class TixConfigMetadata {
public:
    TixConfigMetadata() : record_(std::make_shared<Record>()) {}

    const TixConfigDataType& GetDataType() const { return record_->dataType; }
    void SetDataType(const TixConfigDataType& type) { record_->dataType = type; }

private:
    struct Record {
        TixConfigDataType dataType;
    };
    std::shared_ptr<Record> record_;
};

class TixConfigInstanceNodeBase {
public:
    // Virtual, so a node may be destroyed through its base.
    virtual ~TixConfigInstanceNodeBase() = default;

    virtual TixConfigNodeKind GetKind() const = 0;
    virtual std::uint64_t GetSize() const = 0;

    // Called at the end of construction.
    void InitData() {}
    const TixConfigDataType& GetDataType() const { return metadata_.GetDataType(); }
    void SetDataType(const TixConfigDataType& type) { metadata_.SetDataType(type); }
    // Called after every value assignment: a leaf takes the type of the value
    // assigned to it, except that a binary leaf stays binary.
    void PostAssign() { OnAssigned(); }

protected:
    TixConfigInstanceNodeBase() = default;
    TixConfigInstanceNodeBase(const TixConfigInstanceNodeBase&) = default;
    TixConfigInstanceNodeBase& operator=(const TixConfigInstanceNodeBase&) = default;

    virtual void OnAssigned() {}

private:
    TixConfigMetadata metadata_;
};

template <class Base>
class TixConfigNode;

// A handle on a shared node record: copies see each other's changes.
template <>
class TixConfigNode<TixConfigInstanceNodeBase> : public TixConfigInstanceNodeBase {
public:
    using Member = std::pair<std::string, TixConfigNode>;

    struct Impl {
        TixConfigNodeKind kind = TixConfigNodeKind::SCALAR;
        std::string path;
        std::string source;  // document the node was read from
        std::string tag;     // its tag there
        std::string anchor;
        std::int64_t line = -1;    // its line there (from 1)
        std::int64_t column = -1;  // its column there (from 1)
        std::variant<TixConfigScalarValue, std::vector<TixConfigNode>, std::vector<Member>> value;
    };

    // A scalar node (the default) or an empty sequence or map.
    explicit TixConfigNode(TixConfigNodeKind kind = TixConfigNodeKind::SCALAR);
    TixConfigNode(const TixConfigNode&) = default;
    TixConfigNode& operator=(const TixConfigNode&) = default;
    ~TixConfigNode() override = default;

    TixConfigNodeKind GetKind() const override;
    std::uint64_t GetSize() const override;

    TixConfigScalarValue& GetScalarValueImpl() const;

    TixConfigNode& operator[](const std::string& name);
    const TixConfigNode& operator[](const std::string& name) const;
    TixConfigNode& operator[](std::uint64_t index);
    const TixConfigNode& operator[](std::uint64_t index) const;

    bool HasMember(const std::string& name) const;

    template <typename T>
    T GetValue() const;
    template <typename T>
    void SetValue(const T& value);

    // Document library side.
    const std::string& GetPath() const { return impl_->path; }
    void SetPath(std::string path) { impl_->path = std::move(path); }
    const Impl& GetImpl() const { return *impl_; }
    Impl& GetImpl() { return *impl_; }
    std::vector<TixConfigNode>& Elements() { return std::get<std::vector<TixConfigNode>>(impl_->value); }
    const std::vector<TixConfigNode>& Elements() const {
        return std::get<std::vector<TixConfigNode>>(impl_->value);
    }
    std::vector<Member>& Members() { return std::get<std::vector<Member>>(impl_->value); }
    const std::vector<Member>& Members() const { return std::get<std::vector<Member>>(impl_->value); }
    // A deep copy that shares nothing with this node.
    TixConfigNode Clone() const;
    // Sets the paths of this node's descendants below its own path.
    void AssignChildPaths();
    // Whether two handles share one record.
    bool SameNode(const TixConfigNode& other) const { return impl_ == other.impl_; }

protected:
    void OnAssigned() override {
        if (GetDataType().GetBasicDataType() == kor::common::BASIC_TYPE_BINARY) {
            return;
        }
        if (impl_->kind == TixConfigNodeKind::SCALAR) {
            SetDataType(TixConfigDataType(std::get<TixConfigScalarValue>(impl_->value).GetAssignedType()));
        }
    }

private:
    std::shared_ptr<Impl> impl_;
};

using TixConfigInstanceNode = TixConfigNode<TixConfigInstanceNodeBase>;

}  // namespace kor::configng

#include <tixConfigNode.hpp>
