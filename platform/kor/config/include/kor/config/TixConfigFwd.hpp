#pragma once

// Declarations of the configuration classes, so the typed templates can
// refer to each other before all are defined.

namespace kor::config {

class TixDataPointMetadataBase;
class TixDataPointBase;
class TixConfigurationBase;
class TixNodeContainer;
class TixConfigRecord;
class TixConfigClient;
template <typename T>
class MdBase;
template <typename T>
class TixDataPoint;

namespace classes {
class TixRimoDataPointInfo;
namespace meta {
template <typename T>
class MdRimo;
class MdRimoBoolean;
class MdRimoBinary;
template <typename E>
class MdRimoArray;
template <typename E>
class MdRimoMatrix;
}  // namespace meta
}  // namespace classes

}  // namespace kor::config
