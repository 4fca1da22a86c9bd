// Any byte string offered to any topic type's decoder gives a sample or
// null, never a crash; a decoded sample encodes again.
#include <kor/vux/TypeSupport.hpp>
#include <qeif/TrackSv.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Loads the interface library and its registrations.
    (void)kor::vux::VuxTypeTraits<qeif::TrackSv>::typeSupport();
    static const std::vector<std::string> names = kor::vux::registeredTypeNames();
    for (const auto& name : names) {
        const kor::vux::TypeSupport* support = kor::vux::findTypeSupport(name);
        std::shared_ptr<void> sample = support->decode(data, size);
        if (sample) {
            std::string out;
            if (!support->encode(sample.get(), out)) {
                std::abort();
            }
            (void)support->toText(sample.get());
        }
    }
    return 0;
}
