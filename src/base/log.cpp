#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "base/strconv.h"

namespace wrenmoor::base::log {

namespace {

bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

spdlog::logger& SpdLogger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("wrenmoor", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y/%m/%d %H:%M:%S %v");
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *logger;
}

std::string FormatSpan(std::string_view level, std::string_view message, std::span<const Attr> attrs) {
  std::string line(level);
  line += ' ';
  line += message;
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    if (NeedsQuotes(a.value)) {
      AppendQuoted(line, a.value);
    } else {
      line += a.value;
    }
  }
  return line;
}

void Write(spdlog::level::level_enum level, std::string_view name, std::string_view message,
           std::span<const Attr> attrs) {
  SpdLogger().log(level, "{}", FormatSpan(name, message, attrs));
}

class DefaultLogger : public log::Logger {
 public:
  void Write(Level level, std::string_view message, std::span<const Attr> attrs) override {
    static constexpr spdlog::level::level_enum kLevels[] = {spdlog::level::info, spdlog::level::warn,
                                                            spdlog::level::err};
    log::Write(kLevels[static_cast<int>(level)], LevelName(level), message, attrs);
  }
};

}  // namespace

std::string FormatLine(std::string_view level, std::string_view message, std::initializer_list<Attr> attrs) {
  return FormatSpan(level, message, {attrs.begin(), attrs.size()});
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Logger& Default() {
  static DefaultLogger logger;
  return logger;
}

void Info(std::string_view message, std::initializer_list<Attr> attrs) {
  Write(spdlog::level::info, "INFO", message, {attrs.begin(), attrs.size()});
}
void Warn(std::string_view message, std::initializer_list<Attr> attrs) {
  Write(spdlog::level::warn, "WARN", message, {attrs.begin(), attrs.size()});
}
void Error(std::string_view message, std::initializer_list<Attr> attrs) {
  Write(spdlog::level::err, "ERROR", message, {attrs.begin(), attrs.size()});
}

}  // namespace wrenmoor::base::log
