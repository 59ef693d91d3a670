// A back-end text together with its English and Simplified Chinese
// translations. Records carry it in optional fields named "..._i18n".
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "jsonutil/fields.h"

namespace wrenmoor::i18n {

struct Message {
  std::string Text;                                 // "text": as the back end wrote it
  std::map<std::string, std::string> Translations;  // "translations": "en" and "zh-cn"
};

constexpr auto JsonFields(jsonutil::Tag<Message>) {
  return std::tuple{jsonutil::Field("text", &Message::Text), jsonutil::Field("translations", &Message::Translations)};
}

}  // namespace wrenmoor::i18n
