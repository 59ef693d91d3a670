#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/base64.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "db/errors.h"
#include "db/group.h"
#include "imagecheck/image.h"

namespace wrenmoor::db {
namespace {

struct DataURLPrefix {
  std::string_view prefix;
  imagecheck::Format format;
};

constexpr DataURLPrefix kIconPrefixes[] = {
    {"data:image/png;base64", imagecheck::Format::kPng},
    {"data:image/jpeg;base64", imagecheck::Format::kJpeg},
    {"data:image/webp;base64", imagecheck::Format::kWebp},
};

base::Error Refuse(std::string_view reason) { return base::Errorf("%w: %s", ErrInvalidGroupIcon, reason); }

bool SideOutOfRange(std::int64_t side) { return side < 1 || side > kMaxGroupIconSide; }

}  // namespace

bool IsBuiltinGroupIcon(std::string_view icon) {
  return std::find(kBuiltinGroupIcons.begin(), kBuiltinGroupIcons.end(), icon) != kBuiltinGroupIcons.end();
}

base::Result<std::string> NormalizeGroupIcon(std::string_view icon) {
  icon = base::TrimSpace(icon);
  if (icon.empty()) return std::string(kDefaultGroupIcon);
  if (IsBuiltinGroupIcon(icon)) return std::string(icon);

  const std::size_t comma = icon.find(',');
  const DataURLPrefix* declared = nullptr;
  if (comma != std::string_view::npos) {
    for (const auto& p : kIconPrefixes) {
      if (icon.substr(0, comma) == p.prefix) declared = &p;
    }
  }
  if (declared == nullptr) return base::Fail(Refuse("仅支持内置图标或 PNG、JPEG、WebP 图片"));

  const std::string_view encoded = icon.substr(comma + 1);
  if (encoded.size() > kMaxGroupIconBase64) return base::Fail(Refuse("图片不能超过 128 KiB"));
  const auto bytes = base::DecodeBase64Strict(encoded);
  if (!bytes || bytes->empty() || bytes->size() > kMaxGroupIconBytes) {
    return base::Fail(Refuse("图片编码或大小不合法"));
  }

  const auto header = imagecheck::ReadHeader(*bytes);
  if (!header || header->format != declared->format) return base::Fail(Refuse("图片内容与格式不匹配"));
  if (SideOutOfRange(header->width) || SideOutOfRange(header->height)) {
    return base::Fail(Refuse("图片尺寸不能超过 2560 × 2560"));
  }
  if (imagecheck::IsAnimated(*bytes, declared->format)) return base::Fail(Refuse("请使用静态图片"));

  const auto decoded = imagecheck::Decode(*bytes);
  if (!decoded || decoded->format != declared->format || decoded->width != header->width ||
      decoded->height != header->height) {
    return base::Fail(Refuse("图片内容不完整或损坏"));
  }

  std::string out(declared->prefix);
  out.push_back(',');
  out += base::EncodeBase64(*bytes);
  return out;
}

std::string NormalizedGroupName(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  while (!name.empty()) {
    const auto [rune, size] = base::utf8::DecodeRune(name);
    if (!base::IsSpace(rune)) kept.append(name.substr(0, size));
    name.remove_prefix(size);
  }
  return base::ToLower(kept);
}

}  // namespace wrenmoor::db
