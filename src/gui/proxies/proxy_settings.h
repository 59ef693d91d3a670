// The network settings tab of the proxies page: a copy of the engine's DNS
// and ad-block settings being edited against the stored record, the save
// and rule-update jobs, and the status of the filter list for the URL being
// typed, asked 250 ms after the last change of the URL and then every 60 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "gui/proxies/tab_env.h"
#include "proxy/network.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui::proxies {

inline constexpr std::chrono::milliseconds kStatusDelay{250};
inline constexpr std::chrono::milliseconds kStatusEvery{60000};

// The server address a DNS mode starts with (also the input's
// placeholder); empty for "system" and unknown modes.
std::string DnsModeDefault(std::string_view mode);

// "—" for the zero time, else the local time for `locale` by the date-time
// skeleton "yMdjms".
std::string ProxySettingsTime(const base::Time& t, std::string_view locale);

// The update interval choices in hours with their labels.
std::vector<std::pair<std::int64_t, std::string>> UpdateIntervalChoices(const TabEnv& env);

class ProxySettingsState {
 public:
  explicit ProxySettingsState(const TabEnv* env) : env_(env) {}

  // At the start of every frame of the tab: the first load, then polling.
  void Frame();
  void Load();
  void ResetStatus(std::string url);
  void Poll();
  void Save();
  void UpdateRules();
  // The mode select reported `mode`.
  void ChangeMode(const std::string& mode);
  void UseDefaultFilter();

  // The copy differs from the stored record.
  bool Dirty() const { return !(settings == saved); }
  bool Locked() const { return !busy.empty(); }

  // The "Local rules" row: its state text, description and error.
  std::string StatusText() const;
  bool StatusReady() const { return status && status->ready; }
  std::string StatusDescription() const;
  std::string StatusErrorText() const;

  bool started = false;
  bool ready = false;
  bool loading = false;
  proxy::NetworkSettings settings;
  proxy::NetworkSettings saved;
  std::string loadError;
  std::string busy;  // "", "save" or "update"
  std::optional<services::AdBlockUpdateStatus> status;
  std::string statusError;
  std::string statusURL;
  std::uint64_t statusEpoch = 0;
  bool statusLoading = false;
  base::Time nextStatus;

 private:
  const TabEnv* env_;
};

}  // namespace wrenmoor::gui::proxies
