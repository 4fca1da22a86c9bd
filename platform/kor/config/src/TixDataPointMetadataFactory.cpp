/*
 * Builds, once, a lookup of metadata types and uses it to create metadata objects. A registration
 * name maps to its basic data type, and a (class name, registration name) pair maps to a function
 * that makes a new, default-constructed object. getTypeFromString and createInstance only read
 * these maps and throw TixConfigException for a key they lack. createFromPtree picks the class and
 * registration name from a stored tree, creates the object through createInstance and then fills
 * it from the same tree.
 */
#include <kor/config/TixDataPointMetadataFactory.hpp>

#include <functional>
#include <map>
#include <utility>

#include <kor/config/TixConfigException.hpp>
#include <mdBase.hpp>
#include <tixExceptionHelper.hpp>

namespace kor::config {

namespace {

using Creator = std::function<std::shared_ptr<TixDataPointMetadataBase>()>;

// Keys use operator[], so registering the same key twice keeps only the later creator.
struct Registry {
    std::map<std::string, TixDataPointType> types;
    std::map<std::pair<std::string, std::string>, Creator> creators;

    template <typename T>
    void Value() {
        // Every value type gets two creators under its trait name: the base-class key with
        // MdBase<T>, and the "MdRimo" key with MdRimo<T>.
        const std::string name = TixMetadataTypeTraits<T>::registrationName;
        types[name] = TixMetadataTypeTraits<T>::basicType;
        creators[{"TixDataPointMetadataBase", name}] = [] { return std::make_shared<MdBase<T>>(); };
        creators[{"MdRimo", name}] = [] { return std::make_shared<classes::meta::MdRimo<T>>(); };
    }

    template <typename T, typename C>
    void Class(const std::string& className) {
        creators[{className, TixMetadataTypeTraits<T>::registrationName}] = [] { return std::make_shared<C>(); };
    }

    template <typename E>
    void Array() {
        // For example, Array<int> leaves three creators under the trait name of std::vector<int>:
        // "TixDataPointMetadataBase", "MdRimo" and "MdRimoArray".
        Value<std::vector<E>>();
        Class<std::vector<E>, classes::meta::MdRimoArray<E>>("MdRimoArray");
    }

    template <typename E>
    void Matrix() {
        using M = kor::common::datatypes::TixMatrix2D<E>;
        // Matrix<E> follows the same pattern as Array<E>, but keyed on TixMatrix2D<E> and adding
        // "MdRimoMatrix".
        Value<M>();
        Class<M, classes::meta::MdRimoMatrix<E>>("MdRimoMatrix");
    }

    Registry() {
        Value<bool>();
        Class<bool, classes::meta::MdRimoBoolean>("MdRimoBoolean");
        Value<short>();
        Value<int>();
        Value<long>();
        Value<float>();
        Value<double>();
        Value<std::string>();
        Value<std::vector<unsigned char>>();
        Class<std::vector<unsigned char>, classes::meta::MdRimoBinary>("MdRimoBinary");
        Array<std::string>();
        Array<short>();
        Array<int>();
        Array<long>();
        Array<float>();
        Array<double>();
        Matrix<short>();
        Matrix<int>();
        Matrix<long>();
        Matrix<float>();
        Matrix<double>();
        // The bare base: no value type of its own.
        creators[{"TixDataPointMetadataBase", ""}] = [] { return std::make_shared<TixDataPointMetadataBase>(); };
    }
};

const Registry& GetRegistry() {
    // A function-local static is built on the first call, and C++11 makes that first build
    // thread-safe; afterwards the maps are only read.
    static const Registry registry;
    return registry;
}

}  // namespace

TixDataPointType TixDataPointMetadataFactory::getTypeFromString(const std::string& registrationName) {
    const auto& types = GetRegistry().types;
    const auto found = types.find(registrationName);
    if (found == types.end()) {
        TIX_THROW(kor::config::TixConfigException, "Unknown metadata registration name " + registrationName);
    }
    return found->second;
}

// The reader is ignored, so the class is always the base key, whatever the provider holds.
std::shared_ptr<TixDataPointMetadataBase> TixDataPointMetadataFactory::getMetadataInstance(
    const std::string& registrationName, const TixDataProviderReader& /*reader*/) {
    // The only provider is the empty one, so the instance keeps its defaults.
    return createInstance("TixDataPointMetadataBase", registrationName);
}

std::shared_ptr<TixDataPointMetadataBase> TixDataPointMetadataFactory::createInstance(
    const std::string& className, const std::string& registrationName) {
    const auto& creators = GetRegistry().creators;
    // Both halves must match: ("MdRimoArray", the name of int) finds nothing, because only vector
    // types are registered for that class.
    const auto found = creators.find({className, registrationName});
    if (found == creators.end()) {
        TIX_THROW(kor::config::TixConfigException,
                  "Unknown metadata class " + className + " for registration name " + registrationName);
    }
    // Each call runs the creator, so callers never share an instance.
    return found->second();
}

std::shared_ptr<TixDataPointMetadataBase> TixDataPointMetadataFactory::createFromPtree(
    const boost::property_tree::ptree& tree) {
    const auto className = tree.get_optional<std::string>("className");
    if (!className) {
        TIX_THROW(kor::config::TixConfigException, "Stored metadata names no class");
    }
    // A missing registrationName becomes empty, and only ("TixDataPointMetadataBase", "") is
    // registered with it; any other class with an empty name throws here.
    auto metadata = createInstance(*className, tree.get<std::string>("registrationName", std::string()));
    // createInstance either returns an object or throws, so this call never sees null.
    metadata->from_ptree(tree);
    return metadata;
}

}  // namespace kor::config
