#pragma once

// Everything of the configuration client library.
#include <mdBase.hpp>
#include <kor/config/TixConfigClient.hpp>
#include <kor/config/TixConfigService.hpp>
#include <kor/config/TixConfigurationBase.hpp>
#include <kor/config/TixDataPointMetadataFactory.hpp>
#include <kor/config/TixDefaultMetadata.hpp>
#include <kor/config/classes/TixRimoDataPointInfo.hpp>
#include <tixDataPoint.hpp>
