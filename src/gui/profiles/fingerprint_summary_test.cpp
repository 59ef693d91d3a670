// The fingerprint summary of a profile and its details rows.
#include "gui/profiles/fingerprint_summary.h"

#include <gtest/gtest.h>

#include <functional>

#include "chromium/fingerprint.h"
#include "gui/profiles/filters.h"
#include "jsonutil/record.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::profiles {
namespace {

// Starts from a default fingerprint, applies the edit and stores the encoded JSON, so each case
// passes through the same decode as a stored profile. The encoder's result is dereferenced
// unchecked, so an edit must leave a fingerprint that encodes. The profile's own device_details
// stays unset; a test that needs it fills it in afterwards.
db::Profile With(const std::function<void(chromium::Fingerprint&)>& edit) {
  chromium::Fingerprint fp;
  edit(fp);
  db::Profile p;
  p.fingerprint.json = *chromium::EncodeFingerprint(fp);
  return p;
}

// Returns the value of the first row with that label. "(none)" tells a row that is absent from one
// whose value is empty or a dash. Labels are matched as shown, so the locale must be English by
// then.
std::string Detail(const FingerprintSummary& s, const std::string& label) {
  for (const auto& [l, v] : s.details) {
    if (l == label) return v;
  }
  return "(none)";
}

TEST(FingerprintSummaryTest, SummarisesTheIdentity) {
  locales::SetLocale("en");
  const FingerprintSummary bare = SummarizeFingerprint(With([](chromium::Fingerprint&) {}));
  EXPECT_EQ(bare.device, "No linked template");
  EXPECT_EQ(bare.chip, "");
  // An empty chip leaves its row out altogether, while an unset WebRTC mode keeps its row and
  // shows a dash.
  EXPECT_EQ(Detail(bare, "Chip"), "(none)");
  EXPECT_EQ(bare.cpu, "—");
  EXPECT_EQ(bare.ram, "—");
  EXPECT_EQ(bare.resolution, "—");
  EXPECT_EQ(bare.language, "—");
  EXPECT_EQ(Detail(bare, "Noise"), "Real");
  EXPECT_EQ(Detail(bare, "WebRTC"), "—");
  EXPECT_FALSE(bare.mobile);

  const FingerprintSummary phone = SummarizeFingerprint(With([](chromium::Fingerprint& fp) {
    // Only the platform hints at a phone here, and only the os does in the Android case below;
    // either one is enough to make the summary mobile.
    fp.identity.platform = "iPhone";
    fp.hardware.memory_gb = 8;
    fp.hardware.cpu_cores = 6;
    // The first entry is itself a comma list, so it is cut at the comma: "en-US,en" gives "en-US",
    // and "fr" is not shown.
    fp.locale.languages = chromium::Texts{"en-US,en", "fr"};
    // A mode the summary does not know shows the same dash as an unset one.
    fp.webrtc.mode = "sideways";
    fp.noise.canvas.enabled = true;
    fp.media.enabled = true;
  }));
  EXPECT_TRUE(phone.mobile);
  // The 8 GB set above is not shown for an iPhone. The value is a plain hyphen, not the long dash
  // that stands for an unset value.
  EXPECT_EQ(phone.ram, "-");
  EXPECT_EQ(phone.cpu, "6 cores");
  EXPECT_EQ(phone.language, "en-US");
  EXPECT_EQ(Detail(phone, "WebRTC"), "—");
  EXPECT_EQ(Detail(phone, "Noise"), "Canvas, MediaDevices");

  const FingerprintSummary android = SummarizeFingerprint(With([](chromium::Fingerprint& fp) {
    fp.identity.os = "android";
    fp.hardware.memory_gb = 8;
    // The mode outranks the list: with "ip" the summary says so and "de" does not appear.
    fp.locale.mode = "ip";
    fp.locale.languages = chromium::Texts{"de"};
    fp.timezone.mode = "real";
    fp.webrtc.mode = "disable_udp";
    fp.gpu.renderer = "ANGLE (Mali)";
    fp.screen.value = chromium::Dimensions{.width = 412, .height = 915};
  }));
  EXPECT_TRUE(android.mobile);
  EXPECT_EQ(android.ram, "8 GB");
  EXPECT_EQ(android.language, "Based on IP");
  EXPECT_EQ(android.resolution, "412 × 915");
  EXPECT_EQ(Detail(android, "Time zone"), "Real");
  EXPECT_EQ(Detail(android, "WebRTC"), "Proxy UDP");
  EXPECT_EQ(Detail(android, "WebGL"), "ANGLE (Mali)");

  // The profile's own device template wins, with its memory.
  db::Profile linked = With([](chromium::Fingerprint& fp) { fp.hardware.memory_gb = 4; });
  chromium::DeviceDetails details;
  // The surrounding blanks are trimmed in the summary, and the template's 16 GB replaces the 4 GB
  // of the fingerprint.
  details.marketing_model = " MacBook Pro ";
  details.chip = "M3";
  details.physical_memory_gb = 16;
  linked.device_details = db::DeviceDetails{{jsonutil::Encode(details)}};
  const FingerprintSummary mac = SummarizeFingerprint(linked);
  EXPECT_EQ(mac.device, "MacBook Pro");
  EXPECT_EQ(mac.chip, "M3");
  EXPECT_EQ(mac.ram, "16 GB");
  EXPECT_EQ(Detail(mac, "Chip"), "M3");
  // Only the heading and the first two rows are fixed here, so rows after the chip can change
  // without breaking this line.
  EXPECT_TRUE(FingerprintDescription(mac).starts_with("Fingerprint details\nDevice template: MacBook Pro\nChip: M3"));
  locales::SetLocale("");
}

// One decode gives what the summary and the kernel major give on their own,
// and the make-up what they say of the device and the kernel, also for a
// fingerprint that does not decode (whichever section is at fault).
TEST(FingerprintSummaryTest, DescribingAProfileSummarisesItAndNamesItsKernel) {
  db::Profile broken;
  // The text breaks off before the outer closing brace, so it is not even valid JSON.
  broken.fingerprint.json = "{\"kernel\": {\"major\": 149}, \"hardware\": 7";
  db::Profile bad_elsewhere;
  // This one is valid JSON, but gpu is a number where a section belongs. The table expects no
  // template for it, so the "Pixel" in the intact hardware section must not show through.
  bad_elsewhere.fingerprint.json =
      "{\"kernel\": {\"major\": 149}, \"hardware\": {\"device_details\": {\"marketing_model\": \"Pixel\"}}, "
      "\"gpu\": 7}";
  // Carries two templates, "Galaxy" in the fingerprint and the profile's own one added below. The
  // table expects the own one to win while the kernel major still comes from the fingerprint.
  db::Profile linked = With([](chromium::Fingerprint& fp) {
    fp.kernel.major = 151;
    fp.hardware.device_details = chromium::DeviceDetails{};
    fp.hardware.device_details->marketing_model = "Galaxy";
  });
  chromium::DeviceDetails own;
  own.marketing_model = " MacBook Pro ";
  own.chip = "M3";
  linked.device_details = db::DeviceDetails{{jsonutil::Encode(own)}};
  // The two broken profiles take their expected major from ProfileKernelMajor itself, so for them
  // the test checks that the functions agree and fixes no number. With no major set, a selected
  // version of "148.0.7" gives "148", the part before the first dot.
  const struct {
    const char* name;
    db::Profile profile;
    std::string major;
    std::string device;
  } cases[] = {
      {"bare", With([](chromium::Fingerprint&) {}), "", "No linked template"},
      {"major", With([](chromium::Fingerprint& fp) { fp.kernel.major = 150; }), "150", "No linked template"},
      {"selected version", With([](chromium::Fingerprint& fp) { fp.kernel.selected_version = "148.0.7"; }), "148",
       "No linked template"},
      {"fingerprint template", With([](chromium::Fingerprint& fp) {
         fp.hardware.device_details = chromium::DeviceDetails{};
         fp.hardware.device_details->marketing_model = "Pixel 8";
         fp.hardware.device_details->chip = "Tensor";
       }),
       "", "Pixel 8"},
      {"own template", linked, "151", "MacBook Pro"},
      {"not decodable", broken, ProfileKernelMajor(broken), "No linked template"},
      {"another section at fault", bad_elsewhere, ProfileKernelMajor(bad_elsewhere), "No linked template"},
  };
  locales::SetLocale("en");
  for (const auto& c : cases) {
    const DescribedProfile described = DescribeProfile(c.profile);
    EXPECT_EQ(described.summary, SummarizeFingerprint(c.profile)) << c.name;
    EXPECT_EQ(described.kernel_major, ProfileKernelMajor(c.profile)) << c.name;
    EXPECT_EQ(described.kernel_major, c.major) << c.name;
    const ProfileMakeup makeup = DescribeMakeup(c.profile);
    // Built from the described summary, so the shorter path through DescribeMakeup cannot drift
    // from the full one unnoticed.
    EXPECT_EQ(makeup, (ProfileMakeup{described.summary.device, described.summary.chip, described.kernel_major}))
        << c.name;
    EXPECT_EQ(makeup.device, c.device) << c.name;
  }
  locales::SetLocale("");
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
