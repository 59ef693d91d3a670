// JSON form of fpPreset; keeps nlohmann/json out of presets.h.
#pragma once

#include <nlohmann/json.hpp>

#include "locales/presets.h"

namespace wrenmoor::locales {

inline void to_json(nlohmann::json& j, const fpPreset& p) {
  j = nlohmann::json::object();
  j["value"] = p.Value;
  if (!p.Label.empty()) j["label"] = p.Label;
  if (!p.LabelKey.empty()) j["labelKey"] = p.LabelKey;
  if (!p.Secondary.empty()) j["secondary"] = p.Secondary;
}

inline void from_json(const nlohmann::json& j, fpPreset& p) {
  auto text = [&](const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.Value = text("value");
  p.Label = text("label");
  p.LabelKey = text("labelKey");
  p.Secondary = text("secondary");
}

}  // namespace wrenmoor::locales
