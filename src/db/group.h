// Profile groups: the record, the built-in presets and the icon rules.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "jsonutil/fields.h"

namespace wrenmoor::db {

inline constexpr std::string_view kDefaultGroupColor = "#6366f1";
inline constexpr std::string_view kDefaultGroupIcon = "folder";

// One row of `groups`. JSON keys: id, name, color, icon, created_at.
struct Group {
  std::string ID;
  std::string Name;
  std::string Color;  // a colour text such as "#6366f1"
  std::string Icon;   // a built-in icon key or an image data URL
  base::Time CreatedAt;
};

constexpr auto JsonFields(jsonutil::Tag<Group>) {
  using jsonutil::Field;
  return std::tuple{Field("id", &Group::ID), Field("name", &Group::Name), Field("color", &Group::Color),
                    Field("icon", &Group::Icon), Field("created_at", &Group::CreatedAt)};
}

// Icon keys the GUI draws from its own images (exact, lower case).
inline constexpr std::array<std::string_view, 47> kBuiltinGroupIcons = {
    "folder",    "x",         "wise",      "user",      "temu",       "mail",        "star",        "kimi",
    "grok",      "kiro",      "code",      "ebay",      "etsy",       "globe",       "shein",       "lazada",
    "paypal",    "stripe",    "shield",    "shopee",    "tiktok",     "gemini",      "github",      "google",
    "amazon",    "claude",    "chatgpt",   "discord",   "gamepad",    "walmart",     "youtube",     "minimax",
    "shopify",   "opencode",  "deepseek",  "facebook",  "telegram",   "whatsapp",    "payoneer",    "shopping",
    "briefcase", "instagram", "airwallex", "anthropic", "aliexpress", "antigravity", "mercadolibre"};

bool IsBuiltinGroupIcon(std::string_view icon);

// Limits of a custom icon carried as a data URL.
inline constexpr std::size_t kMaxGroupIconBase64 = 174'764;  // encoded length of 128 KiB
inline constexpr std::size_t kMaxGroupIconBytes = 131'072;
inline constexpr std::int64_t kMaxGroupIconSide = 2560;

// The stored form of a group icon: "folder" for blank text, a built-in key as
// it is, or a PNG, JPEG or WebP data URL re-encoded in canonical Base64 after
// the image has been checked (size, dimensions, static, decodes completely).
// Every refusal wraps ErrInvalidGroupIcon as "<its text>: <reason>".
base::Result<std::string> NormalizeGroupIcon(std::string_view icon);

// The name with all white space removed and letters lower-cased: two groups
// whose names differ only in spacing or case are the same group.
std::string NormalizedGroupName(std::string_view name);

struct BuiltinGroupPreset {
  std::string_view name;
  std::string_view icon;
  std::string_view color;
};

}  // namespace wrenmoor::db
