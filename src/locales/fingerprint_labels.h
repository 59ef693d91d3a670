// The Chinese labels of the fingerprint items that the pre-launch check
// compares, in report order, and the catalog keys whose zh-Hans texts must
// be exactly these labels: the launch-check dialog formats those keys in
// "zh-Hans" and matches them against the browser service's message, so the
// service and the catalog share these constants.
#pragma once

#include <array>
#include <string_view>

namespace wrenmoor::locales {

namespace fplabel {
inline constexpr std::string_view kKernel = "浏览器内核";
inline constexpr std::string_view kUA = "User-Agent / Client Hints";
inline constexpr std::string_view kSystem = "操作系统";
inline constexpr std::string_view kTemplate = "设备模板";
inline constexpr std::string_view kCPU = "CPU";
inline constexpr std::string_view kRAM = "RAM";
inline constexpr std::string_view kScreen = "分辨率";
inline constexpr std::string_view kGPU = "WebGL / WebGPU";
inline constexpr std::string_view kCanvas = "Canvas";
inline constexpr std::string_view kWebGLImage = "WebGL 图像";
inline constexpr std::string_view kAudio = "AudioContext";
inline constexpr std::string_view kRects = "ClientRects";
inline constexpr std::string_view kDeviceName = "设备名称";
inline constexpr std::string_view kMAC = "MAC 地址";
inline constexpr std::string_view kFonts = "字体";
inline constexpr std::string_view kTimezone = "时区";
inline constexpr std::string_view kLanguage = "语言";
inline constexpr std::string_view kUILanguage = "界面语言";
inline constexpr std::string_view kLocation = "地理位置";
inline constexpr std::string_view kWebRTC = "WebRTC";
inline constexpr std::string_view kMedia = "媒体设备";
inline constexpr std::string_view kVoices = "SpeechVoices";
inline constexpr std::string_view kMobile = "移动设备特征";
inline constexpr std::string_view kFeatures = "浏览器特征";

// Pieces of the fingerprint-stage message that the dialog relies on.
inline constexpr std::string_view kDiffersLeadIn = "指纹配置与上次成功启动不同：";
inline constexpr std::string_view kUseNewFingerprint = "确认后使用新指纹";
inline constexpr std::string_view kLabelSeparator = "、";
inline constexpr std::string_view kPartSeparator = "；";
}  // namespace fplabel

struct FingerprintItemLabel {
  std::string_view item;   // item key of the comparison table ("kernel")
  std::string_view label;  // its Chinese label
};

// The 24 compared items in the order the message lists them.
inline constexpr std::array<FingerprintItemLabel, 24> kFingerprintItemLabels{{
    {"kernel", fplabel::kKernel},
    {"ua", fplabel::kUA},
    {"system", fplabel::kSystem},
    {"template", fplabel::kTemplate},
    {"cpu", fplabel::kCPU},
    {"ram", fplabel::kRAM},
    {"screen", fplabel::kScreen},
    {"gpu", fplabel::kGPU},
    {"canvas", fplabel::kCanvas},
    {"webgl_image", fplabel::kWebGLImage},
    {"audio", fplabel::kAudio},
    {"rects", fplabel::kRects},
    {"device_name", fplabel::kDeviceName},
    {"mac", fplabel::kMAC},
    {"fonts", fplabel::kFonts},
    {"timezone", fplabel::kTimezone},
    {"language", fplabel::kLanguage},
    {"ui_language", fplabel::kUILanguage},
    {"location", fplabel::kLocation},
    {"webrtc", fplabel::kWebRTC},
    {"media", fplabel::kMedia},
    {"voices", fplabel::kVoices},
    {"mobile", fplabel::kMobile},
    {"features", fplabel::kFeatures},
}};

struct FixedZhHansText {
  std::string_view key;      // catalog key
  std::string_view zh_hans;  // its text in "zh-Hans.json", byte for byte
};

// The catalog keys that the GUI formats in "zh-Hans" and matches against the
// fingerprint-stage message.
inline constexpr std::array<FixedZhHansText, 17> kFixedZhHansTexts{{
    {"launchCheckCheckKernel", fplabel::kKernel},
    {"profilesColSystem", fplabel::kSystem},
    {"profilesColDevice", fplabel::kTemplate},
    {"profilesResolution", fplabel::kScreen},
    {"fpdataWebGLImage", fplabel::kWebGLImage},
    {"fpdataMediaDevices", fplabel::kMedia},
    {"fpdataDeviceName", fplabel::kDeviceName},
    {"launchcheckMACAddress", fplabel::kMAC},
    {"launchcheckMobileDeviceFeatures", fplabel::kMobile},
    {"fpdataFonts", fplabel::kFonts},
    {"sidebarTimezone", fplabel::kTimezone},
    {"appearanceLanguage", fplabel::kLanguage},
    {"fpdataUILanguage", fplabel::kUILanguage},
    {"fpdataGeolocation", fplabel::kLocation},
    {"fpdataBrowserFeatures", fplabel::kFeatures},
    {"launchcheckFingerprintDiffersFromTheLastSuccessfulLaunch", fplabel::kDiffersLeadIn},
    {"launchcheckUseTheNewFingerprintAfterConfirmation", fplabel::kUseNewFingerprint},
}};

}  // namespace wrenmoor::locales
