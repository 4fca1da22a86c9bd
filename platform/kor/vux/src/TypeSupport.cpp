#include <kor/vux/TypeSupport.hpp>

#include <map>
#include <mutex>

namespace kor::vux {

TypeSupport::~TypeSupport() = default;

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, const TypeSupport*, std::less<>> byName;
};

Registry& registry() {
    // Never destroyed: type supports are looked up from transport threads
    // that may still run while static objects are torn down.
    static Registry* instance = new Registry();
    return *instance;
}

}  // namespace

void registerTypeSupport(const TypeSupport& support) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byName.emplace(support.name(), &support);
}

const TypeSupport* findTypeSupport(std::string_view name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.byName.find(name);
    return it == r.byName.end() ? nullptr : it->second;
}

std::vector<std::string> registeredTypeNames() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& entry : r.byName) {
        names.push_back(entry.first);
    }
    return names;
}

}  // namespace kor::vux
