#pragma once

// Independent copies of a point's metadata that keep the metadata's own
// class when it is one of the binary, matrix or array classes.

#include <memory>
#include <string>
#include <vector>

#include <mdBase.hpp>

namespace kor::rimo {

class MdRimoUtil {
public:
    template <typename T>
    static std::shared_ptr<kor::config::TixDataPointMetadataBase> CreateMetaData(
        const kor::config::classes::meta::MdRimo<T>& metadata);

private:
    template <typename C, typename T>
    static bool copyAs(const kor::config::classes::meta::MdRimo<T>& metadata,
                       std::shared_ptr<kor::config::TixDataPointMetadataBase>& out) {
        if (const auto* derived = dynamic_cast<const C*>(&metadata)) {
            out = std::make_shared<C>(*derived);
            return true;
        }
        return false;
    }
};

template <typename T>
std::shared_ptr<kor::config::TixDataPointMetadataBase> MdRimoUtil::CreateMetaData(
    const kor::config::classes::meta::MdRimo<T>& metadata) {
    using namespace kor::config::classes::meta;
    using kor::common::datatypes::TixMatrix2D;
    std::shared_ptr<kor::config::TixDataPointMetadataBase> out;
    // Run-time checks of the object's class, in this order; the first match
    // is copied as that class. A plain MdRimo<T> copy otherwise (so an
    // MdRimoBoolean comes back as an MdRimo<bool>).
    if (copyAs<MdRimoBinary>(metadata, out) || copyAs<MdRimoMatrix<short>>(metadata, out) ||
        copyAs<MdRimoMatrix<int>>(metadata, out) || copyAs<MdRimoMatrix<long>>(metadata, out) ||
        copyAs<MdRimoMatrix<float>>(metadata, out) || copyAs<MdRimoMatrix<double>>(metadata, out) ||
        copyAs<MdRimoArray<std::string>>(metadata, out) || copyAs<MdRimoArray<short>>(metadata, out) ||
        copyAs<MdRimoArray<int>>(metadata, out) || copyAs<MdRimoArray<long>>(metadata, out) ||
        copyAs<MdRimoArray<float>>(metadata, out) || copyAs<MdRimoArray<double>>(metadata, out)) {
        return out;
    }
    out = std::make_shared<MdRimo<T>>(metadata);
    return out;
}

}  // namespace kor::rimo
