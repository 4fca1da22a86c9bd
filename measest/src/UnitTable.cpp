/*
 * Builds the parts of a unit's row that every build shares: the own keys with their defaults, and
 * the text and int key lists of the configuration mirror. Only the two publish endpoints passed in
 * differ between builds. Two small helpers for log text close the file.
 */
#include <measest/UnitTable.hpp>

#include <cstdio>

#include <kor/vux/Uri.hpp>
#include <pov/Config.hpp>

namespace qe::measest {

std::vector<gan::frame::ParamSpec> MakeOwnParams(const std::string& pubMeasKey, const std::string& pubMeasDefault,
                                                 const std::string& pubSvKey, const std::string& pubSvDefault) {
  // Each of these 13 keys lands in exactly one mirror list: 4 in MakeKeysConfigStr and 9 in
  // MakeKeysConfigInt.
  return {
      {pubMeasKey, pubMeasDefault},
      {pubSvKey, pubSvDefault},
      {KEY_CONFIG_UPDATERIMO_PERIOD_MS, 1000},
      {KEY_CONFIG_ESTIMATE_PERIOD_MS, 1000},
      {KEY_CONFIG_ESTIMATE_OPCUA_ENDPOINT, CONFIG_DEFAULT_ESTIMATE_OPCUA_ENDPOINT},
      {KEY_CONFIG_ESTIMATE_OPCUA_ATTRIBUTES, CONFIG_DEFAULT_ESTIMATE_OPCUA_ATTRIBUTES},
      {KEY_CONFIG_ESTIMATE_OPCUA_SAMPLING_INTERVAL_MS, 1000},
      {KEY_CONFIG_ESTIMATE_OPCUA_PUBLISHING_INTERVAL_MS, 1000},
      {KEY_CONFIG_ESTIMATE_VUX_LOOP_PERIOD_MS, 50},
      {KEY_CONFIG_ESTIMATE_VUX_POLLING_PERIOD_MS, 1000},
      {KEY_CONFIG_ESTIMATE_VUX_CALL_TIMEOUT_MS, 1000},
      {KEY_CONFIG_ESTIMATE_VUX_CALL_RETRY_PERIOD_MS, 250},
      {KEY_CONFIG_ESTIMATE_VUX_OUTSTANDING_PUB_REQ, CONFIG_DEFAULT_ESTIMATE_VUX_OUTSTANDING_PUB_REQ},
  };
}

std::vector<std::string> MakeKeysConfigStr(const std::string& pubMeasKey, const std::string& pubSvKey) {
  return {pubMeasKey, pubSvKey, KEY_CONFIG_ESTIMATE_OPCUA_ENDPOINT, KEY_CONFIG_ESTIMATE_OPCUA_ATTRIBUTES};
}

std::vector<std::string> MakeKeysConfigInt() {
  return {
      KEY_CONFIG_UPDATERIMO_PERIOD_MS,
      KEY_CONFIG_ESTIMATE_PERIOD_MS,
      KEY_CONFIG_ESTIMATE_OPCUA_SAMPLING_INTERVAL_MS,
      KEY_CONFIG_ESTIMATE_OPCUA_PUBLISHING_INTERVAL_MS,
      KEY_CONFIG_ESTIMATE_VUX_LOOP_PERIOD_MS,
      KEY_CONFIG_ESTIMATE_VUX_POLLING_PERIOD_MS,
      KEY_CONFIG_ESTIMATE_VUX_CALL_TIMEOUT_MS,
      KEY_CONFIG_ESTIMATE_VUX_CALL_RETRY_PERIOD_MS,
      KEY_CONFIG_ESTIMATE_VUX_OUTSTANDING_PUB_REQ,
  };
}

// Formats in two passes: snprintf with a null buffer returns the needed length, then a second call
// fills a buffer of that size. For example, 12.5 gives "12.500000", a length of 9 in a buffer of
// 10.
std::string FormatFixed(double value) {
  // "%f" of a large value is hundreds of characters long: measure first.
  const int length = std::snprintf(nullptr, 0, "%f", value);
  // A negative length means snprintf failed; it yields an empty text.
  if (length <= 0) return std::string();
  // The extra byte holds the NUL that snprintf always writes; the resize below drops it again.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%f", value);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string WithoutUserInfo(const std::string& address) { return pov::WithoutUserInfo(address); }

}  // namespace qe::measest
