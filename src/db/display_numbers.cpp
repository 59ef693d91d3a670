#include "db/display_numbers.h"

#include <algorithm>

#include <charconv>
#include <unordered_set>

#include "base/sprintf.h"
#include "db/errors.h"
#include "db/runtime_marker.h"
#include "db/sqlite.h"
#include "jsonutil/record.h"

namespace wrenmoor::db {

std::optional<std::int64_t> ParseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

bool IsCanonical(std::string_view text, std::int64_t value) { return std::to_string(value) == text; }

}  // namespace

std::optional<std::int64_t> ParseUserNumber(std::string_view text) {
  auto n = ParseDecimalInt64(text);
  if (!n || *n < 1 || !IsCanonical(text, *n)) return std::nullopt;
  return n;
}

std::optional<std::int64_t> ParseSequenceCounter(std::string_view text) {
  auto n = ParseDecimalInt64(text);
  if (!n || *n < 0 || *n > kMaxProfileSequence || !IsCanonical(text, *n)) return std::nullopt;
  return n;
}

constexpr auto JsonFields(jsonutil::Tag<RuntimeIdentityFields>) {
  return std::tuple{jsonutil::Field("profile_id", &RuntimeIdentityFields::profile_id),
                    jsonutil::Field("user_id", &RuntimeIdentityFields::user_id)};
}

std::optional<RuntimeIdentityFields> DecodeRuntimeIdentity(std::string_view json) {
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  auto fields = jsonutil::Decode<RuntimeIdentityFields>(json, options);
  if (!fields) return std::nullopt;
  return std::move(*fields);
}

// ---- statements ---------------------------------------------------------------

base::Result<std::map<std::string, std::int64_t>> NativeProfileSequences(Conn& tx) {
  auto rows = tx.Query(R"sql(SELECT key, value FROM settings WHERE key GLOB 'larkspire_runtime:*')sql");
  if (!rows) return base::Fail(base::Errorf("read native profile identities: %w", rows.error()));
  std::map<std::string, std::int64_t> identities;
  std::unordered_set<std::int64_t> seen;
  for (;;) {
    auto more = rows->Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    std::string key = rows->Text(0);
    auto fields = DecodeRuntimeIdentity(rows->Text(1));
    if (!fields) return base::Fail(base::Errorf("%w: invalid native profile identity", ErrUnsupportedSchema));
    std::string profile_id = key.substr(kRuntimeIdentityKeyPrefix.size());
    auto number = ParseUserNumber(fields->user_id);
    if (!number || profile_id.empty() || profile_id != fields->profile_id || !seen.insert(*number).second) {
      return base::Fail(base::Errorf("%w: invalid or duplicate native profile sequence", ErrUnsupportedSchema));
    }
    identities.emplace(std::move(profile_id), *number);
  }
  return identities;
}

namespace {

// Creates the counter when absent and, either way, takes the write lock.
base::Error LockProfileSequence(Conn& tx) {
  auto err = tx.Exec(R"sql(INSERT INTO settings(key,value) VALUES(?,'0')
		ON CONFLICT(key) DO UPDATE SET value=value)sql",
                     kProfileSequenceCounterKey);
  if (!err.ok()) return base::Errorf("lock profile sequence: %w", err);
  return {};
}

}  // namespace

base::Result<std::int64_t> NextProfileSequence(Conn& tx) {
  const std::string key(kProfileSequenceCounterKey);
  if (auto err = LockProfileSequence(tx); !err.ok()) return base::Fail(err);
  auto text = tx.QueryText(R"sql(SELECT value FROM settings WHERE key=?)sql", key);
  if (!text) return base::Fail(base::Errorf("read profile sequence: %w", text.error()));
  auto counter = ParseSequenceCounter(text->value_or(""));
  if (!counter) return base::Fail(base::Errorf("%w: invalid native profile sequence counter", ErrUnsupportedSchema));

  WRENMOOR_ASSIGN_OR_RETURN(auto native, NativeProfileSequences(tx));
  // Only numbers above the counter can be in the way, so the lookup reads
  // just those instead of every display number ever assigned.
  std::unordered_set<std::int64_t> used;
  for (const auto& [profile, number] : native) {
    if (number > *counter) used.insert(number);
  }
  auto assigned = tx.Query(R"sql(SELECT display_id FROM profile_display_ids WHERE display_id > ?)sql", *counter);
  if (!assigned) return base::Fail(base::Errorf("read assigned profile sequences: %w", assigned.error()));
  for (;;) {
    auto more = assigned->Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    used.insert(assigned->Int64(0));
  }

  auto next = NextFreeSequence(*counter, [&](std::int64_t n) { return used.contains(n); });
  if (!next) return base::Fail(base::Errorf("%w: native profile sequences exhausted", ErrUnsupportedSchema));
  if (auto err = tx.Exec(R"sql(UPDATE settings SET value=? WHERE key=?)sql", std::to_string(*next), key); !err.ok()) {
    return base::Fail(base::Errorf("reserve profile sequence: %w", err));
  }
  return *next;
}

base::Error RaiseProfileSequence(Conn& tx, std::int64_t at_least) {
  const std::string key(kProfileSequenceCounterKey);
  WRENMOOR_RETURN_IF_ERROR(LockProfileSequence(tx));
  auto text = tx.QueryText(R"sql(SELECT value FROM settings WHERE key=?)sql", key);
  if (!text) return base::Errorf("read profile sequence: %w", text.error());
  auto counter = ParseSequenceCounter(text->value_or(""));
  if (!counter) return base::Errorf("%w: invalid native profile sequence counter", ErrUnsupportedSchema);
  const std::int64_t wanted = std::min(at_least, kMaxProfileSequence);
  if (*counter >= wanted) return {};
  if (auto err = tx.Exec(R"sql(UPDATE settings SET value=? WHERE key=?)sql", std::to_string(wanted), key); !err.ok()) {
    return base::Errorf("reserve profile sequence: %w", err);
  }
  return {};
}

base::Result<RuntimeMarker> ReserveRuntimeIdentity(Conn& tx, std::string_view profile_id, std::string_view profile_dir,
                                                   bool ready) {
  if (auto err = LockProfileSequence(tx); !err.ok()) return base::Fail(err);
  const std::string key = std::string(kRuntimeIdentityKeyPrefix) + std::string(profile_id);
  WRENMOOR_ASSIGN_OR_RETURN(auto native, NativeProfileSequences(tx));
  if (auto it = native.find(std::string(profile_id)); it != native.end()) {
    auto stored = tx.QueryText(R"sql(SELECT value FROM settings WHERE key=?)sql", key);
    if (!stored) return base::Fail(base::Errorf("read native profile identities: %w", stored.error()));
    RuntimeMarker kept{std::string(profile_id), "", std::to_string(it->second), false};
    if (auto decoded = DecodeRuntimeMarker(stored->value_or(""))) kept = *decoded;
    return kept;
  }

  auto display = tx.QueryInt64(R"sql(SELECT display_id FROM profile_display_ids WHERE profile_id=?)sql", profile_id);
  if (!display) return base::Fail(base::Errorf("read assigned profile sequences: %w", display.error()));
  std::int64_t number = 0;
  if (*display) {
    number = **display;
    for (const auto& [other, held] : native) {
      if (held == number) {
        return base::Fail(base::Errorf("%w: invalid or duplicate native profile sequence", ErrUnsupportedSchema));
      }
    }
  } else {
    WRENMOOR_ASSIGN_OR_RETURN(auto drawn, NextProfileSequence(tx));
    number = drawn;
  }
  RuntimeMarker identity{std::string(profile_id), std::string(profile_dir), std::to_string(number), ready};
  if (auto err = tx.Exec(R"sql(INSERT INTO settings (key, value) VALUES (?,?))sql", key, EncodeRuntimeMarker(identity));
      !err.ok()) {
    return base::Fail(base::Errorf("reserve profile sequence: %w", err));
  }
  return identity;
}

}  // namespace wrenmoor::db
