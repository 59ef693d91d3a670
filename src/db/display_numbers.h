// Display numbers of profiles and the runtime identities that share their
// sequence: the pure rules (counter text, canonical user numbers, picking
// the next free number). The statements that apply them live beside the
// handle in display_numbers.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::db {

// Settings row holding the last number handed out.
inline constexpr std::string_view kProfileSequenceCounterKey = "larkspire_runtime_counter_v2";
// Settings rows "larkspire_runtime:<profile id>" hold a profile's runtime identity.
inline constexpr std::string_view kRuntimeIdentityKeyPrefix = "larkspire_runtime:";
// The largest number the sequence ever hands out.
inline constexpr std::int64_t kMaxProfileSequence = 2147483647;

// Decimal text as a signed 64-bit number, accepting an optional sign as
// strconv-style parsers do; nullopt when it is no such number.
std::optional<std::int64_t> ParseDecimalInt64(std::string_view text);

// A user number: canonical decimal text (no sign, no leading zero) of a
// 64-bit number of at least 1.
std::optional<std::int64_t> ParseUserNumber(std::string_view text);

// The counter value: canonical decimal text of 0..2147483647.
std::optional<std::int64_t> ParseSequenceCounter(std::string_view text);

// The smallest number above `counter` that `used` does not claim, or
// nullopt once the sequence would pass kMaxProfileSequence.
template <class UsedFn>
std::optional<std::int64_t> NextFreeSequence(std::int64_t counter, UsedFn&& used) {
  std::int64_t c = counter;
  for (;;) {
    if (c >= kMaxProfileSequence) return std::nullopt;
    ++c;
    if (!used(c)) return c;
  }
}

// The members of a runtime identity value that the store reads.
struct RuntimeIdentityFields {
  std::string profile_id;
  std::string user_id;
};

// Decodes a runtime identity value leniently, the way an ordinary JSON
// decoder fills a two-field record: other members are ignored, member names
// match without regard to ASCII case, a later member wins over an earlier
// one, null leaves a field empty. nullopt when the text is not JSON, is not
// an object (or null), or a matched member is neither a string nor null.
std::optional<RuntimeIdentityFields> DecodeRuntimeIdentity(std::string_view json);

class Conn;

// Reserves the next display number inside the caller's open transaction on
// `tx`: takes the write lock, reads the counter, skips every number that a
// display number or a runtime identity holds and stores the result as the
// new counter. The counter rolls back with the caller's transaction.
base::Result<std::int64_t> NextProfileSequence(Conn& tx);

// Raises the counter inside the caller's open transaction on `tx` to at
// least `at_least` (at most kMaxProfileSequence), taking the write lock; a
// higher counter stays. For numbers written without drawing them.
base::Error RaiseProfileSequence(Conn& tx, std::int64_t at_least);

// The user numbers of all runtime identity rows, by profile ID. Any row that
// does not decode, names another profile or repeats a number fails the call.
base::Result<std::map<std::string, std::int64_t>> NativeProfileSequences(Conn& tx);

struct RuntimeMarker;

// The runtime identity of a profile, reserved inside the caller's open
// transaction on `tx` (the browser service's, which commits it with its own
// writes): the counter statement takes the write lock first; an identity
// the profile already has is kept as it is; otherwise the user number is
// the profile's display number, or, for a profile without one, drawn from
// the sequence, and the identity row is written with `profile_dir` and
// `ready`. A display number that another runtime identity holds is refused.
base::Result<RuntimeMarker> ReserveRuntimeIdentity(Conn& tx, std::string_view profile_id, std::string_view profile_dir,
                                                   bool ready);

}  // namespace wrenmoor::db
