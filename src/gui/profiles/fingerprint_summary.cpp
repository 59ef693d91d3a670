/*
 * Decodes a profile's stored fingerprint JSON and turns it into display text: a full summary for
 * the cell and its panel, or just device, chip and kernel major for measuring columns. Each entry
 * point decodes only the sections its result needs, then passes the fingerprint to SummaryOf or
 * MakeupOf, which share the device rules in DeviceOf. A text that fails to decode is not an error
 * for the caller: an empty fingerprint takes its place and unknown values become "—". Most words
 * come from the message catalog in the current language, so results go stale when it changes.
 */
#include "gui/profiles/fingerprint_summary.h"

#include <cmath>
#include <cstdio>
#include <functional>

#include "base/strings.h"
#include "chromium/fingerprint.h"
#include "gui/profiles/filters.h"
#include "jsonutil/record.h"
#include "locales/current_locale.h"
#include "locales/messages.h"

namespace wrenmoor::gui::profiles {
namespace {

constexpr std::string_view kUnknown = "—";

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool HasAny(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string lower = base::ToLower(text);
  for (std::string_view w : words) {
    if (lower.find(base::ToLower(w)) != std::string::npos) return true;
  }
  return false;
}

// %g drops needless zeros: 8 gives "8 GB" and 0.5 gives "0.5 GB".
std::string Gigabytes(double gb) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g GB", gb);
  return buf;
}

// Passes a template on only if its model name is not blank; DeviceName relies on this when it
// reads the name without a check.
std::optional<chromium::DeviceDetails> Template(const std::optional<chromium::DeviceDetails>& d) {
  if (!d || Blank(d->marketing_model.value_or(""))) return std::nullopt;
  return d;
}

// The screen size in effect: the chosen size, else the system's, when both
// sides are 1 to 9999.
std::optional<chromium::Dimensions> Resolution(const chromium::Screen& screen) {
  // A size is taken or skipped as a whole: a chosen 0 × 1080 gives way to the system's size and is
  // never mixed with it.
  for (const auto& size : {screen.value, screen.system_resolution}) {
    if (size && size->width >= 1 && size->width <= 9999 && size->height >= 1 && size->height <= 9999) return size;
  }
  return std::nullopt;
}

// The device template in effect: the profile's own, else the
// fingerprint's, when it names a model.
std::optional<chromium::DeviceDetails> DeviceOf(const db::Profile& profile, const chromium::Fingerprint& fp) {
  std::optional<chromium::DeviceDetails> d;
  if (profile.device_details) {
    auto stored = jsonutil::Decode<chromium::DeviceDetails>(profile.device_details->json);
    // Stored details that fail to decode or name no model leave d empty, and the fingerprint's own
    // template gets its turn.
    if (stored) d = Template(*stored);
  }
  if (!d) d = Template(fp.hardware.device_details);
  return d;
}

std::string DeviceName(const std::optional<chromium::DeviceDetails>& d) {
  return d ? std::string(base::TrimSpace(*d->marketing_model)) : locales::ProfilesDeviceUnknown();
}

std::string ChipName(const std::optional<chromium::DeviceDetails>& d) {
  return d ? std::string(base::TrimSpace(d->chip.value_or(""))) : "";
}

// Fills the short fields and then the detail rows, which reuse them. A blank or missing value
// never stays empty in a row: it reads "—", or the row is left out as with the chip.
FingerprintSummary SummaryOf(const db::Profile& profile, const chromium::Fingerprint& fp) {
  const std::string real = locales::ProfilesRealValue();
  const std::string by_ip = locales::ProfilesBasedOnIP();
  const std::string ua = fp.identity.user_agent.value_or("");
  FingerprintSummary s;

  const std::optional<chromium::DeviceDetails> d = DeviceOf(profile, fp);
  s.device = DeviceName(d);
  s.chip = ChipName(d);

  const std::string os = fp.identity.os.value_or("");
  const std::string platform = fp.identity.platform.value_or("");
  s.os = os;
  s.platform = platform;
  // One sign is enough, since the stored system, platform and user agent may each be missing. The
  // result also decides the RAM text below.
  const bool apple = os == "ios" || platform == "iPhone" || platform == "iPad" || platform == "iPod" ||
                     HasAny(ua, {"iPhone", "iPad", "iPod"});
  s.mobile = apple || os == "android" || HasAny(ua, {"Android"});

  const std::int64_t cores = fp.hardware.cpu_cores.value_or(0);
  // The "real" mode wins over a stored core count, which may still be there from another mode.
  if (fp.hardware.cpu_cores_mode.value_or("") == "real") {
    s.cpu = real;
  } else if (cores > 0) {
    s.cpu = locales::ProfilesCoreCount(cores);
  } else {
    s.cpu = std::string(kUnknown);
  }

  const double template_memory = d ? static_cast<double>(d->physical_memory_gb.value_or(0)) : 0;
  const double stored_memory = static_cast<double>(std::max<std::int64_t>(0, fp.hardware.memory_gb.value_or(0)));
  // The order decides: Apple devices show "-" whatever is stored, then a template's memory beats
  // even the "real" mode, and the stored amount comes last. A template of 12 with mode "real"
  // shows "12 GB".
  if (apple) {
    s.ram = "-";
  } else if (template_memory > 0) {
    s.ram = Gigabytes(template_memory);
  } else if (fp.hardware.memory_mode.value_or("") == "real") {
    s.ram = real;
  } else if (stored_memory > 0) {
    s.ram = Gigabytes(stored_memory);
  } else {
    s.ram = std::string(kUnknown);
  }

  // A usable size is shown even in "real" mode; the mode only picks the words when there is none.
  if (auto size = Resolution(fp.screen)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld × %lld", static_cast<long long>(size->width),
                  static_cast<long long>(size->height));
    s.resolution = buf;
  } else {
    s.resolution = fp.screen.mode.value_or("") == "real" ? real : std::string(kUnknown);
  }

  if (fp.locale.mode.value_or("") == "ip") {
    s.language = by_ip;
  } else {
    const std::string first =
        fp.locale.languages && !fp.locale.languages->empty() ? fp.locale.languages->front() : std::string();
    // Keeps the part before the first comma: "en-US,en" gives "en-US". Without a comma find
    // returns npos and substr keeps the whole text.
    s.language = Blank(first) ? std::string(kUnknown) : first.substr(0, first.find(','));
  }

  std::string time_zone;
  const std::string tz_mode = fp.timezone.mode.value_or("");
  if (tz_mode == "ip") {
    time_zone = by_ip;
  } else if (tz_mode == "real") {
    time_zone = real;
  } else {
    const std::string value = fp.timezone.value.value_or("");
    time_zone = Blank(value) ? std::string(kUnknown) : value;
  }

  const std::string rtc = fp.webrtc.mode.value_or("");
  // Stays "—" for a missing or unlisted mode. The message names do not follow the modes: "proxy"
  // takes the Replace text and "disable_udp" the Proxy text.
  std::string webrtc(kUnknown);
  if (rtc == "local") webrtc = real;
  if (rtc == "proxy") webrtc = locales::ProfilesWebrtcReplace();
  if (rtc == "forward") webrtc = locales::ProfilesWebrtcForward();
  if (rtc == "disabled") webrtc = locales::ProfilesWebrtcDisabled();
  if (rtc == "disable_udp") webrtc = locales::ProfilesWebrtcProxy();

  std::string webgl;
  if (fp.gpu.mode.value_or("") == "real") {
    webgl = real;
  } else {
    const std::string renderer = fp.gpu.renderer.value_or("");
    webgl = Blank(renderer) ? std::string(kUnknown) : renderer;
  }

  std::vector<std::string> noise;
  // A switch that was never stored counts as off.
  if (fp.noise.canvas.enabled.value_or(false)) noise.emplace_back("Canvas");
  if (fp.noise.webgl_image.enabled.value_or(false)) noise.emplace_back("WebGL");
  if (fp.noise.audio.enabled.value_or(false)) noise.emplace_back("AudioContext");
  if (fp.noise.client_rects.enabled.value_or(false)) noise.emplace_back("ClientRects");
  if (fp.media.enabled.value_or(false)) noise.emplace_back("MediaDevices");
  if (fp.noise.speech_voices.value_or(false)) noise.emplace_back("SpeechVoices");

  // The order here is the order of the panel's rows and of the accessible description.
  s.details.emplace_back(locales::ProfilesColDevice(), s.device);
  if (!s.chip.empty()) s.details.emplace_back(locales::ProfilesChip(), s.chip);
  s.details.emplace_back("CPU", s.cpu);
  s.details.emplace_back("RAM", s.ram);
  s.details.emplace_back(locales::ProfilesResolution(), s.resolution);
  s.details.emplace_back(locales::ProfilesLanguage(), s.language);
  s.details.emplace_back(locales::ProfilesTimezone(), time_zone);
  s.details.emplace_back("WebRTC", webrtc);
  s.details.emplace_back("WebGL", webgl);
  // With no noise on, the page sees the real values, so the row says so instead of staying empty.
  s.details.emplace_back(locales::ProfilesNoise(), noise.empty() ? real : base::Join(noise, ", "));
  s.details.emplace_back("User-Agent", Blank(ua) ? std::string(kUnknown) : ua);
  return s;
}

// The sections SummaryOf and KernelMajorOf read; the others (the font list
// above all) are only checked. A text that fails the full read fails this
// one as well.
base::Result<chromium::Fingerprint> DecodeSummarized(std::string_view json) {
  // Keep this list in step with SummaryOf: a section read there but not named here would look
  // unset and show as "—" without any error.
  return chromium::DecodeFingerprintSections(
      json, {"kernel", "identity", "hardware", "gpu", "screen", "noise", "locale", "timezone", "webrtc", "media"});
}

}  // namespace

FingerprintSummary SummarizeFingerprint(const db::Profile& profile) {
  auto decoded = DecodeSummarized(profile.fingerprint.json);
  // Even without a readable fingerprint the device can be known, since the profile's own device
  // details are a separate text.
  return decoded ? SummaryOf(profile, *decoded) : SummaryOf(profile, chromium::Fingerprint{});
}

DescribedProfile DescribeProfile(const db::Profile& profile) {
  auto decoded = DecodeSummarized(profile.fingerprint.json);
  // Without a decoded kernel section the major is asked of the profile itself.
  if (!decoded) return {SummaryOf(profile, chromium::Fingerprint{}), ProfileKernelMajor(profile)};
  return {SummaryOf(profile, *decoded), KernelMajorOf(decoded->kernel)};
}

namespace {

// Uses the same device and chip rules as SummaryOf, so widths are measured on the words the rows
// show.
ProfileMakeup MakeupOf(const db::Profile& profile, const base::Result<chromium::Fingerprint>& decoded) {
  const chromium::Fingerprint none;
  const std::optional<chromium::DeviceDetails> d = DeviceOf(profile, decoded ? *decoded : none);
  return {DeviceName(d), ChipName(d), decoded ? KernelMajorOf(decoded->kernel) : ProfileKernelMajor(profile)};
}

}  // namespace

ProfileMakeup DescribeMakeup(const db::Profile& profile) {
  return MakeupOf(profile, chromium::DecodeFingerprintSections(profile.fingerprint.json, {"kernel", "hardware"}));
}

// Covers both texts DeviceOf reads, so a change in either is noticed. std::hash need only be
// stable within one run, so the value is for comparing in memory, not for storing. The interface
// language is not part of it and is kept beside it in ListedProfile.
std::uint64_t MakeupTexts(const db::Profile& profile) {
  const std::uint64_t fingerprint = std::hash<std::string_view>{}(profile.fingerprint.json);
  const std::uint64_t details =
      profile.device_details ? std::hash<std::string_view>{}(profile.device_details->json) : 0x9e3779b97f4a7c15u;
  // The shifts and the sum keep two equal hashes from cancelling to 0, as a plain xor would.
  return fingerprint ^ (details + 0x9e3779b97f4a7c15u + (fingerprint << 6) + (fingerprint >> 2));
}

ProfileListing ListProfile(const db::Profile& profile) {
  ProfileListing out;
  // Recorded because the make-up can hold a translated phrase, the one for an unknown device.
  out.listed.language = locales::CurrentLocale();
  // One decode serves both results; the make-up itself needs only kernel and hardware.
  auto decoded = chromium::DecodeFingerprintSections(profile.fingerprint.json, {"kernel", "identity", "hardware"});
  const chromium::Fingerprint none;
  // When the decode fails the search text is still built, from an empty fingerprint and the
  // profile's own fields.
  out.search_text = ProfileSearchTextOf(profile, decoded ? *decoded : none);
  out.listed.makeup = MakeupOf(profile, decoded);
  out.listed.texts = MakeupTexts(profile);
  return out;
}

std::string FingerprintDescription(const FingerprintSummary& summary) {
  std::string out = locales::ProfilesFingerprintDetails();
  // The line break goes before each row, so the text ends without one.
  for (const auto& [label, value] : summary.details) out += "\n" + label + ": " + value;
  return out;
}

}  // namespace wrenmoor::gui::profiles
