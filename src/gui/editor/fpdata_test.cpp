#include "gui/editor/fpdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "gui/editor/larkfp.h"
#include "locales/current_locale.h"
#include "locales/fingerprint_presets.h"

namespace wrenmoor::gui::editor {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class TablesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { locales::SetLocale("en"); }
};

TEST_F(TablesTest, FontCatalogShape) {
  const auto& catalog = EmbeddedFontCatalog();
  std::vector<std::string> keys;
  for (const auto& [key, names] : catalog) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("all", "darwin", "linux", "mobile", "win32"));

  const auto& all = catalog.at("all");
  const std::vector<std::string> first{"Roboto",    "Segoe UI",  "Tahoma",  "Arial",      "Google Sans",
                                       "Helvetica", "arial",     "default", "sans-serif", "serif",
                                       "cursive",   "monospace", "fantasy"};
  ASSERT_GE(all.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 13), first);
  EXPECT_THAT(catalog.at("mobile"),
              ElementsAre("Arial", "Courier", "Courier New", "Georgia", "Helvetica", "Monaco", "Palatino", "Tahoma",
                          "Times", "Times New Roman", "Verdana", "Baskerville"));
  EXPECT_EQ(catalog.at("win32").front(), "Arial");
  EXPECT_EQ(catalog.at("darwin").front(), "Al Bayan");
  EXPECT_EQ(catalog.at("linux").front(), "serif");

  const std::set<std::string> in_all(all.begin(), all.end());
  for (const auto& [key, names] : catalog) {
    SCOPED_TRACE(key);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name twice";
    for (const auto& name : names) EXPECT_TRUE(in_all.contains(name)) << name;
  }
}

TEST_F(TablesTest, MalformedCatalogStopsTheStart) {
  EXPECT_FALSE(DecodeFontCatalog("{\"all\": [1]}").has_value());
  EXPECT_FALSE(DecodeFontCatalog("[").has_value());
  EXPECT_DEATH(FontCatalogOrStop("{\"all\": 3}"), "invalid font catalog");
  EXPECT_EQ(FontCatalogOrStop("{\"all\": [\"A\"]}").at("all"), std::vector<std::string>{"A"});
}

TEST_F(TablesTest, OSTables) {
  std::vector<std::string> ids;
  for (const auto& f : OSFamilies()) ids.emplace_back(f.id);
  EXPECT_THAT(ids, ElementsAre("windows", "macos", "linux", "android", "ios"));
  EXPECT_THAT(FindOSFamily("ios")->versions, ElementsAre("all", "27", "26", "18", "17", "16", "15", "14", "13", "12"));
  EXPECT_EQ(NavigatorPlatform("android"), "Linux armv81");
  EXPECT_EQ(NavigatorPlatform("beos"), "");
  EXPECT_EQ(UserAgentOSName("macos"), "Mac OS X");
  EXPECT_EQ(FontCatalogKey("ios"), "mobile");
  EXPECT_EQ(FontCatalogKey(""), "darwin");
}

TEST_F(TablesTest, IncludePlatformFonts) {
  const auto& win = EmbeddedFontCatalog().at("win32");
  std::vector<std::string> rest;
  for (const auto& f : win) {
    if (f != "Arial") rest.push_back(f);
  }
  EXPECT_EQ(IncludePlatformFonts("Arial, Foo ,,all", "windows"), "Arial,Foo," + base::Join(rest, ","));
  EXPECT_EQ(IncludePlatformFonts("", "windows"), base::Join(win, ","));
  EXPECT_EQ(IncludePlatformFonts("Foo", "quill"), "Foo," + base::Join(EmbeddedFontCatalog().at("darwin"), ","));
  // Names are case-sensitive: "arial" is another font.
  EXPECT_THAT(base::Split(IncludePlatformFonts("arial", "windows"), ","), ::testing::Contains("arial"));
}

TEST_F(TablesTest, DecimalAndIntegerChecks) {
  for (std::string_view ok : {"90", "-90", "89.123456", "5.", ".5", "-.5", " 12.5 ", "0"}) {
    EXPECT_TRUE(ValidDecimal(ok, -90, 90)) << ok;
  }
  for (std::string_view bad : {"90.0000001", "91", "+1", "1,5", "", "1e3", "-", ".", "1 2", "nan", "inf"}) {
    EXPECT_FALSE(ValidDecimal(bad, -90, 90)) << bad;
  }
  for (std::string_view ok : {"0010", "10", "5000", " 42 "}) EXPECT_TRUE(ValidInteger(ok, 10, 5000)) << ok;
  for (std::string_view bad : {"10.0", "-5", "1 000", "0000000000000010", "9", "5001", "", "+10"}) {
    EXPECT_FALSE(ValidInteger(bad, 10, 5000)) << bad;
  }
  EXPECT_TRUE(ValidMACAddress("aa:BB:cc:dd:ee:0f"));
  EXPECT_TRUE(ValidMACAddress("aa-bb-cc-dd-ee-0f"));
  EXPECT_FALSE(ValidMACAddress("aa:bb:cc:dd:ee"));
  EXPECT_FALSE(ValidMACAddress("aa:bb:cc:dd:ee:0g"));
}

TEST_F(TablesTest, Geoposition) {
  const auto two = ParseGeoposition("1,2");
  EXPECT_EQ(two.accuracy, "1000");
  EXPECT_THAT(two.Errors(), ElementsAre("", "", ""));

  const auto empty = ParseGeoposition("");
  EXPECT_EQ(empty.latitude, "");
  EXPECT_EQ(empty.longitude, "");
  EXPECT_EQ(empty.accuracy, "1000");
  EXPECT_EQ(ValidateGeoposition(""), "Latitude must be between -90 and 90, with up to 6 decimal places");

  const auto four = ParseGeoposition("1,2,3,4");
  EXPECT_EQ(four.accuracy, "3,4");
  EXPECT_EQ(ValidateGeoposition("1,2,3,4"), "Accuracy must be an integer from 10 to 5000 meters");
  EXPECT_EQ(ValidateGeoposition("1,200"), "Longitude must be between -180 and 180, with up to 6 decimal places");
  EXPECT_EQ(ValidateGeoposition(" 45.1, 7.5 ,50"), "");
}

TEST_F(TablesTest, Resolution) {
  EXPECT_EQ(ParseResolution("1920×1080"), std::make_pair(std::string("1920"), std::string("1080")));
  EXPECT_EQ(ParseResolution("1920x1080"), std::make_pair(std::string("1920"), std::string("1080")));
  EXPECT_EQ(ParseResolution("1920X1080"), std::make_pair(std::string("1920X1080"), std::string()));
  EXPECT_EQ(ParseResolution("1×2x3"), std::make_pair(std::string("1"), std::string("2x3")));
  EXPECT_EQ(ParseResolution("x"), std::make_pair(std::string(), std::string()));

  EXPECT_EQ(ResolutionErrors("x"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(ValidateResolution("x"), "Enter a positive integer below 10000");
  EXPECT_EQ(ResolutionErrors("0x10000"), std::make_pair(std::string("Width must be an integer from 1 to 9999"),
                                                        std::string("Height must be an integer from 1 to 9999")));
  EXPECT_EQ(ValidateResolution("1920×1080"), "");
  EXPECT_EQ(ValidateResolution("1920X1080"), "Enter a positive integer below 10000");
}

TEST_F(TablesTest, MediaDeviceNote) {
  auto fp = NewProfileFingerprint("windows");
  fp.kernel.major = 150;
  fp.kernel.selected_version = "150";
  fp.identity.os_version = "11";
  EXPECT_EQ(MediaDeviceSupportMessage(true, nullptr, fp), "");
  EXPECT_EQ(MediaDeviceSupportMessage(false, nullptr, fp),
            "Custom counts require a cloud device mask, which is missing from this profile. This mode cannot launch "
            "yet.");
  fp.media.mask = c::JSONValue{.kind = "object"};
  EXPECT_EQ(MediaDeviceSupportMessage(false, nullptr, fp),
            "The existing cloud device mask is used at launch. It determines the actual counts.");
  auto mac = NewProfileFingerprint("darwin");
  mac.kernel = fp.kernel;
  mac.identity.os_version = "14";
  EXPECT_EQ(MediaDeviceSupportMessage(true, nullptr, mac),
            "This system uses the kernel's fixed media device configuration. Custom counts are not applied.");
}

TEST_F(TablesTest, HelpTextsAndPresets) {
  auto options = FingerprintOptionHelp();
  EXPECT_EQ(options.size(), 17u);
  EXPECT_EQ(options["geolocation"]["block"], "Block sites from accessing location.");
  EXPECT_EQ(options["network_information_type"]["wifi"], "Expose Wi-Fi as the network type.");
  auto help = FingerprintHelp();
  EXPECT_EQ(help["WebGL image"], "Apply fixed noise to WebGL image readouts without changing the vendor or renderer.");
  EXPECT_EQ(help.size(), 6u);

  const auto& presets = locales::EmbeddedFingerprintPresets();
  EXPECT_EQ(presets.UILanguages.front().DisplayLabel(), "Arabic");
  EXPECT_EQ(presets.Resolutions.front().DisplayLabel(), presets.Resolutions.front().Label);
}

}  // namespace
}  // namespace wrenmoor::gui::editor
