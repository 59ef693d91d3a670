/*
 * Exercises the functions that turn short codes into display text, calling each through one
 * function pointer type so that a table can mix them. The first test compares exact texts in
 * English and, where the table gives one, in Chinese, and also feeds in codes that must come back
 * unchanged. The second walks a list of codes for each function and only asks that English yields
 * something other than the code or a bare catalog key. The language is shared state chosen through
 * SetLocale, so it has to be set before a label is fetched, and the fixture sets it again after
 * each test.
 */
#include "gui/labels.h"

#include <cctype>

#include <gtest/gtest.h>

#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

using LabelFunction = std::string (*)(std::string_view);

// A catalog key shown for a missing message: one camel-case word.
bool LooksLikeKey(const std::string& text) {
  // A capital first letter already clears a text, so "Web" passes as a real label while "globe" is
  // taken for a key.
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text) {
    // An underscore or a space ends the match: "invalid_json" is not a key by this rule, which is
    // why the catalog test also compares the label with its code. The cast is needed because
    // isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class LabelsTest : public ::testing::Test {
 protected:
  // GoogleTest runs this after a failed assertion too, so the language picked by one test does not
  // carry over into the next.
  void TearDown() override { locales::SetLocale(""); }
};

TEST_F(LabelsTest, KnownCodesInBothLanguagesAndUnknownCodesAsGiven) {
  // One row is one call. The label is compared by content, since the function returns a
  // std::string.
  struct Case {
    LabelFunction label;
    const char* code;
    const char* en;
    const char* zh;  // nullptr: checked in English only
  };
  // Rows whose expected text equals the code pin the fallback. "Globe", "udpovertcp" and "
  // not_found" differ from known codes only by case or a leading space, so they fail if a lookup
  // starts to fold case or trim.
  const Case cases[] = {
      {ExtensionFilterLabel, "sourceFilter", "Installation source", nullptr},
      {GroupIconLabel, "globe", "Web", "网页"},
      {GroupIconLabel, "Globe", "Globe", "Globe"},
      {GroupIconLabel, "github", "github", "github"},
      {LaunchCheckLabel, "configuration", "Launch configuration", nullptr},
      {LaunchChangeLabel, "other", "Other changes", nullptr},
      {NetworkToneLabel, "healthy", "Available", "可用"},
      {NetworkToneLabel, "", "", ""},
      {DiagnosticLabel, "unsupported", "Unsupported / inconclusive", nullptr},
      {SubscriptionStateLabel, "missing", "Removed", nullptr},
      {ProxyFieldLabel, "udpOverTCP", "UDP over TCP (requires server support)", "UDP over TCP（需要服务器支持）"},
      {ProxyFieldLabel, "udpovertcp", "udpovertcp", "udpovertcp"},
      {ProxyFieldLabel, "ech", "ECH lookup domain", nullptr},
      {ProxyFieldLabel, "securityAndTransport", "TLS and transport", nullptr},
      {ApiErrorLabel, "body_too_large", "The request body exceeds the allowed size.", nullptr},
      {ApiErrorLabel, "rate_limited", "rate_limited", "rate_limited"},
      {ApiErrorLabel, " not_found", " not_found", " not_found"},
  };
  for (const Case& c : cases) {
    // Both languages are set afresh for each row, because the previous row leaves Chinese active.
    locales::SetLocale("en");
    EXPECT_EQ(c.label(c.code), c.en) << c.code;
    locales::SetLocale("zh-Hans");
    if (c.zh) {
      EXPECT_EQ(c.label(c.code), c.zh) << c.code;
    }
  }
}

// Every listed code names a message of the catalog (a missing key would
// show the key itself).
TEST_F(LabelsTest, EveryCodeHasACatalogMessage) {
  // Pairs a function with the codes it must know. A new code needs an entry here and a higher
  // number in the total at the end.
  struct Family {
    LabelFunction label;
    std::vector<std::string> codes;
  };
  const Family families[] = {
      {ExtensionFilterLabel, {"sourceFilter", "manifestFilter"}},
      {GroupIconLabel,
       {"folder", "star", "user", "code", "mail", "globe", "shield", "gamepad", "shopping", "briefcase"}},
      {LaunchCheckLabel, {"profile", "kernel", "fingerprint", "network", "locale", "configuration"}},
      {LaunchChangeLabel, {"identity", "hardware", "device", "noise", "preferences", "other"}},
      {NetworkToneLabel, {"checking", "healthy", "partial", "unavailable", "stale", "failed", "unknown"}},
      {DiagnosticLabel, {"tcp", "udp", "nat", "download", "upload", "success", "failed", "cancelled", "unsupported"}},
      {SubscriptionStateLabel, {"allStates", "imported", "notImported", "available", "failed", "untested", "missing"}},
      {ProxyFieldLabel,
       {"ech",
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
        "transportPingTimeout"}},
      {ApiErrorLabel,
       {"partial",
        "unknown",
        "not_found",
        "invalid_json",
        "invalid_path",
        "unauthorized",
        "invalid_input",
        "kernel_in_use",
        "unknown_field",
        "body_too_large",
        "internal_error",
        "token_required",
        "profile_running",
        "kernel_not_found",
        "origin_forbidden",
        "request_canceled",
        "browser_not_ready",
        "launch_check_busy",
        "proxy_test_failed",
        "launch_check_limit",
        "method_not_allowed",
        "launch_check_failed",
        "profile_stop_failed",
        "service_unavailable",
        "cookies_unavailable",
        "kernel_install_busy",
        "kernel_not_installed",
        "profile_start_failed",
        "launch_check_changed",
        "launch_check_timeout",
        "launch_check_warning",
        "invalid_configuration",
        "kernel_install_failed",
        "unsupported_media_type",
        "kernel_already_installed",
        "kernel_version_unsupported",
        "kernel_confirmation_required",
        "kernel_installation_not_found"}},
  };
  // English is required for the check below: LooksLikeKey only recognises words of plain letters
  // and digits.
  locales::SetLocale("en");
  std::size_t total = 0;
  for (const Family& f : families) {
    for (const std::string& code : f.codes) {
      const std::string label = f.label(code);
      // Catches a code the function hands back as it came.
      EXPECT_NE(label, code) << code;
      // Catches a code that is mapped to a key without a message, where the text shown is the key
      // and may differ from the code, as a camel-case key does from "not_found".
      EXPECT_FALSE(LooksLikeKey(label)) << code << " shows " << label;
      ++total;
    }
  }
  // The terms follow the order of the families and add up to 152, so a code dropped from or added
  // to a list by accident fails here.
  EXPECT_EQ(total, 2u + 10 + 6 + 6 + 7 + 9 + 7 + 67 + 38);
}

}  // namespace
}  // namespace wrenmoor::gui
