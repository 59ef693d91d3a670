#include "gui/kit/labels.h"

#include <span>
#include <utility>

#include "gui/kit/runtime_text.h"
#include "locales/catalog.h"

namespace wrenmoor::gui {
namespace {

using CodeKey = std::pair<std::string_view, std::string_view>;

std::string Lookup(std::span<const CodeKey> table, std::string_view code) {
  for (const auto& [known, key] : table) {
    if (known == code) return locales::Registered().Format(AppLocale(), key);
  }
  return std::string(code);
}

constexpr CodeKey kExtensionFilters[] = {
    {"sourceFilter", "extensionsSourceFilter"},
    {"manifestFilter", "extensionsManifestFilter"},
};

constexpr CodeKey kGroupIcons[] = {
    {"folder", "groupsIconFolder"},       {"star", "groupsIconStar"},       {"user", "groupsIconUser"},
    {"code", "groupsIconCode"},           {"mail", "groupsIconMail"},       {"globe", "groupsIconGlobe"},
    {"shield", "groupsIconShield"},       {"gamepad", "groupsIconGamepad"}, {"shopping", "groupsIconShopping"},
    {"briefcase", "groupsIconBriefcase"},
};

constexpr CodeKey kLaunchChecks[] = {
    {"profile", "launchCheckCheckProfile"},         {"kernel", "launchCheckCheckKernel"},
    {"fingerprint", "launchCheckCheckFingerprint"}, {"network", "launchCheckCheckNetwork"},
    {"locale", "launchCheckCheckLocale"},           {"configuration", "launchCheckCheckConfiguration"},
};

constexpr CodeKey kLaunchChanges[] = {
    {"identity", "launchCheckChangesIdentity"},       {"hardware", "launchCheckChangesHardware"},
    {"device", "launchCheckChangesDevice"},           {"noise", "launchCheckChangesNoise"},
    {"preferences", "launchCheckChangesPreferences"}, {"other", "launchCheckChangesOther"},
};

constexpr CodeKey kNetworkTones[] = {
    {"checking", "sidebarChecking"},       {"healthy", "sidebarHealthy"}, {"partial", "sidebarPartial"},
    {"unavailable", "sidebarUnavailable"}, {"stale", "sidebarStale"},     {"failed", "sidebarFailed"},
    {"unknown", "sidebarUnknown"},
};

constexpr CodeKey kDiagnostics[] = {
    {"tcp", "diagnosticsTcp"},
    {"udp", "diagnosticsUdp"},
    {"nat", "diagnosticsNat"},
    {"download", "diagnosticsDownload"},
    {"upload", "diagnosticsUpload"},
    {"success", "diagnosticsSuccess"},
    {"failed", "diagnosticsFailed"},
    {"cancelled", "diagnosticsCancelled"},
    {"unsupported", "diagnosticsUnsupported"},
};

constexpr CodeKey kSubscriptionStates[] = {
    {"allStates", "subscriptionsAllStates"},     {"imported", "subscriptionsImported"},
    {"notImported", "subscriptionsNotImported"}, {"available", "subscriptionsAvailable"},
    {"failed", "subscriptionsFailed"},           {"untested", "subscriptionsUntested"},
    {"missing", "subscriptionsMissing"},
};

// The option fields of the proxy editor; each key is "proxies" and the
// code with its first letter in upper case.
constexpr std::string_view kProxyFields[] = {
    "ech",
    "none",
    "path",
    "auto",
    "flow",
    "upMbps",
    "wsHost",
    "cipher",
    "maxTLS",
    "minTLS",
    "padding",
    "shortID",
    "version",
    "alterID",
    "network",
    "ssPlugin",
    "obfsHost",
    "security",
    "downMbps",
    "insecure",
    "publicKey",
    "snellHint",
    "transport",
    "earlyData",
    "multiplex",
    "udpOverTCP",
    "udpVersion",
    "rawOptions",
    "serverName",
    "ss2022Hint",
    "maxStreams",
    "minStreams",
    "portRanges",
    "bbrProfile",
    "disableSNI",
    "innerCipher",
    "muxProtocol",
    "fingerprint",
    "hopInterval",
    "obfuscation",
    "serviceName",
    "certificate",
    "idleTimeout",
    "obfsPassword",
    "customHeaders",
    "globalPadding",
    "innerPassword",
    "pluginOptions",
    "shadowTLSHint",
    "maxPacketSize",
    "minPacketSize",
    "maxConnections",
    "packetEncoding",
    "trafficShaping",
    "clientMetadata",
    "connectTimeout",
    "hopIntervalMax",
    "minIdleSessions",
    "sessionSettings",
    "connectionReuse",
    "earlyDataHeader",
    "idleCheckInterval",
    "authenticatedLength",
    "permitWithoutStream",
    "securityAndTransport",
    "transportIdleTimeout",
    "transportPingTimeout",
};

constexpr CodeKey kApiErrors[] = {
    {"partial", "apiLogsErrorPartial"},
    {"unknown", "apiLogsErrorUnknown"},
    {"not_found", "apiLogsErrorNotFound"},
    {"invalid_json", "apiLogsErrorInvalidJson"},
    {"invalid_path", "apiLogsErrorInvalidPath"},
    {"unauthorized", "apiLogsErrorUnauthorized"},
    {"invalid_input", "apiLogsErrorInvalidInput"},
    {"kernel_in_use", "apiLogsErrorKernelInUse"},
    {"unknown_field", "apiLogsErrorUnknownField"},
    {"body_too_large", "apiLogsErrorBodyTooLarge"},
    {"internal_error", "apiLogsErrorInternalError"},
    {"token_required", "apiLogsErrorTokenRequired"},
    {"profile_running", "apiLogsErrorProfileRunning"},
    {"kernel_not_found", "apiLogsErrorKernelNotFound"},
    {"origin_forbidden", "apiLogsErrorOriginForbidden"},
    {"request_canceled", "apiLogsErrorRequestCanceled"},
    {"browser_not_ready", "apiLogsErrorBrowserNotReady"},
    {"launch_check_busy", "apiLogsErrorLaunchCheckBusy"},
    {"proxy_test_failed", "apiLogsErrorProxyTestFailed"},
    {"launch_check_limit", "apiLogsErrorLaunchCheckLimit"},
    {"method_not_allowed", "apiLogsErrorMethodNotAllowed"},
    {"launch_check_failed", "apiLogsErrorLaunchCheckFailed"},
    {"profile_stop_failed", "apiLogsErrorProfileStopFailed"},
    {"service_unavailable", "apiLogsErrorServiceUnavailable"},
    {"cookies_unavailable", "apiLogsErrorCookiesUnavailable"},
    {"kernel_install_busy", "apiLogsErrorKernelInstallBusy"},
    {"kernel_not_installed", "apiLogsErrorKernelNotInstalled"},
    {"profile_start_failed", "apiLogsErrorProfileStartFailed"},
    {"launch_check_changed", "apiLogsErrorLaunchCheckChanged"},
    {"launch_check_timeout", "apiLogsErrorLaunchCheckTimeout"},
    {"launch_check_warning", "apiLogsErrorLaunchCheckWarning"},
    {"invalid_configuration", "apiLogsErrorInvalidConfiguration"},
    {"kernel_install_failed", "apiLogsErrorKernelInstallFailed"},
    {"unsupported_media_type", "apiLogsErrorUnsupportedMediaType"},
    {"kernel_already_installed", "apiLogsErrorKernelAlreadyInstalled"},
    {"kernel_version_unsupported", "apiLogsErrorKernelVersionUnsupported"},
    {"kernel_confirmation_required", "apiLogsErrorKernelConfirmationRequired"},
    {"kernel_installation_not_found", "apiLogsErrorKernelInstallationNotFound"},
};

}  // namespace

std::string ExtensionFilterLabel(std::string_view code) { return Lookup(kExtensionFilters, code); }
std::string GroupIconLabel(std::string_view code) { return Lookup(kGroupIcons, code); }
std::string LaunchCheckLabel(std::string_view code) { return Lookup(kLaunchChecks, code); }
std::string LaunchChangeLabel(std::string_view code) { return Lookup(kLaunchChanges, code); }
std::string NetworkToneLabel(std::string_view code) { return Lookup(kNetworkTones, code); }
std::string DiagnosticLabel(std::string_view code) { return Lookup(kDiagnostics, code); }
std::string SubscriptionStateLabel(std::string_view code) { return Lookup(kSubscriptionStates, code); }
std::string ApiErrorLabel(std::string_view code) { return Lookup(kApiErrors, code); }

std::string ProxyFieldLabel(std::string_view code) {
  for (std::string_view known : kProxyFields) {
    if (known != code) continue;
    std::string key = "proxies" + std::string(code);
    key[7] = static_cast<char>(key[7] - 'a' + 'A');
    return locales::Registered().Format(AppLocale(), key);
  }
  return std::string(code);
}

}  // namespace wrenmoor::gui

namespace wrenmoor::gui {
namespace {

template <std::size_t N>
std::vector<std::string_view> Codes(const CodeKey (&table)[N]) {
  std::vector<std::string_view> out;
  for (const auto& [code, key] : table) out.push_back(code);
  return out;
}

}  // namespace

std::vector<LabelFamily> LabelFamilies() {
  return {
      {ExtensionFilterLabel, Codes(kExtensionFilters)},
      {GroupIconLabel, Codes(kGroupIcons)},
      {LaunchCheckLabel, Codes(kLaunchChecks)},
      {LaunchChangeLabel, Codes(kLaunchChanges)},
      {NetworkToneLabel, Codes(kNetworkTones)},
      {DiagnosticLabel, Codes(kDiagnostics)},
      {SubscriptionStateLabel, Codes(kSubscriptionStates)},
      {ProxyFieldLabel, std::vector<std::string_view>(std::begin(kProxyFields), std::end(kProxyFields))},
      {ApiErrorLabel, Codes(kApiErrors)},
  };
}

}  // namespace wrenmoor::gui
