// Encoding and decoding of plain records, optional values, lists, maps and
// JSON values with the program's JSON conventions:
//   - a record's members are written in the order of its JsonFields;
//   - an absent std::optional is written as null (or left out with
//     kOmitEmpty) and read back as absent, distinct from "", 0 and false;
//   - std::vector is always written as a list ([] when empty), std::map
//     sorted by key;
//   - reading ignores unknown members (unless asked to refuse them), leaves
//     a member unchanged when the input holds null (an optional becomes
//     absent), keeps going after a type mismatch and reports the first one;
//   - a member that occurs more than once (or, with case-insensitive
//     matching, under names differing only in case) is read at every
//     occurrence: each is type-checked and the last one wins.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/time.h"
#include "jsonutil/cursor.h"
#include "jsonutil/fields.h"
#include "jsonutil/json.h"

namespace wrenmoor::jsonutil {

// A member whose JSON type does not fit the field.
extern const base::Error ErrTypeMismatch;
// A member that the record does not have (only with disallow_unknown).
extern const base::Error ErrUnknownField;

struct DecodeOptions {
  // Match member names to field keys without regard to letter case (an
  // exact match is preferred).
  bool case_insensitive = false;
  bool disallow_unknown = false;
  ParseLimits limits{};
  // How numbers of the text are read (DecodeInto and Decode).
  Numbers numbers = Numbers::kExact;
};

class DecodeContext {
 public:
  explicit DecodeContext(const DecodeOptions& options) : options_(options) {}
  const DecodeOptions& options() const noexcept { return options_; }

  // Records "json: cannot unmarshal <what> into Go value of type <type>"
  // (or "... Go struct field <path> of type <type>") unless an error is
  // already recorded.
  void Mismatch(const OrderedJson& value, std::string_view type);
  // The same for the cursor's next value, which it passes over.
  void Mismatch(Cursor& cursor, std::string_view type);
  void Unknown(std::string_view key);
  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }
  const base::Error& error() const noexcept { return err_; }

 private:
  const DecodeOptions& options_;
  std::vector<std::string_view> path_;
  base::Error err_;
};

// Specialise for custom types: Encode, Decode, IsEmpty, TypeName, and Read
// where reading straight from the text pays (without it the value is built
// and given to Decode).
template <class T, class Enable = void>
struct Codec;

template <class T>
concept HasJsonFields = requires {
  JsonFields(Tag<T>{});
};

template <class T>
void EncodeValue(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}
template <class T>
void DecodeValue(const OrderedJson& j, T& v, DecodeContext& ctx) {
  Codec<T>::Decode(j, v, ctx);
}
template <class T>
void ReadValue(Cursor& c, T& v, DecodeContext& ctx) {
  if constexpr (requires { Codec<T>::Read(c, v, ctx); }) {
    Codec<T>::Read(c, v, ctx);
  } else {
    const OrderedJson j = c.TakeValue();
    Codec<T>::Decode(j, v, ctx);
  }
}
// Checks the next value as ReadValue<T> reads it, with the same mismatches
// in the same order, and passes over it without keeping anything.
template <class T>
void SkimValue(Cursor& c, DecodeContext& ctx) {
  if constexpr (requires { Codec<T>::Skim(c, ctx); }) {
    Codec<T>::Skim(c, ctx);
  } else {
    T scratch{};
    ReadValue(c, scratch, ctx);
  }
}
template <class T>
bool IsEmptyValue(const T& v) {
  return Codec<T>::IsEmpty(v);
}
template <class T>
std::string TypeName() {
  return Codec<T>::TypeName();
}

namespace detail {

// True when a value of `kind` is next, for T's codec to read. Otherwise the
// value is passed over: null runs `on_null`, any other kind is a mismatch.
template <class T, class OnNull>
bool Expect(Cursor& c, Cursor::Kind kind, DecodeContext& ctx, OnNull on_null) {
  const Cursor::Kind next = c.Peek();
  if (next == kind) return true;
  if (next == Cursor::Kind::kNull) {
    c.Skip();
    on_null();
  } else {
    ctx.Mismatch(c, Codec<T>::TypeName());
  }
  return false;
}
inline void KeepOnNull() {}

// A number read through its codec's Decode, which holds the range and kind
// rules.
template <class T>
void ReadNumber(Cursor& c, T& v, DecodeContext& ctx) {
  if (!Expect<T>(c, Cursor::Kind::kNumber, ctx, KeepOnNull)) return;
  if constexpr (std::integral<T>) {
    if (c.TakeInteger(v)) return;
  }
  const OrderedJson j = c.TakeNumber();
  Codec<T>::Decode(j, v, ctx);
}

}  // namespace detail

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static void Decode(const OrderedJson& j, bool& v, DecodeContext& ctx) {
    if (j.is_null()) return;
    if (j.is_boolean()) {
      v = j.get<bool>();
    } else {
      ctx.Mismatch(j, TypeName());
    }
  }
  static void Read(Cursor& c, bool& v, DecodeContext& ctx) {
    if (detail::Expect<bool>(c, Cursor::Kind::kBool, ctx, detail::KeepOnNull)) v = c.TakeBool();
  }
  static bool IsEmpty(bool v) { return !v; }
  static std::string TypeName() { return "bool"; }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static void Decode(const OrderedJson& j, T& v, DecodeContext& ctx) {
    if (j.is_null()) return;
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        v = static_cast<T>(u);
        return;
      }
    } else if (j.is_number_integer()) {
      auto s = j.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max()) {
          v = static_cast<T>(s);
          return;
        }
      } else {
        if (s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max()) {
          v = static_cast<T>(s);
          return;
        }
      }
    }
    ctx.Mismatch(j, TypeName());
  }
  static void Read(Cursor& c, T& v, DecodeContext& ctx) { detail::ReadNumber(c, v, ctx); }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string TypeName() {
    std::string name = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (sizeof(T) == 1) return name + "8";
    if constexpr (sizeof(T) == 2) return name + "16";
    if constexpr (sizeof(T) == 4) return name + "32";
    return name + "64";
  }
};

template <std::floating_point T>
struct Codec<T> {
  static void Encode(Writer& w, T v) { w.Double(static_cast<double>(v)); }
  static void Decode(const OrderedJson& j, T& v, DecodeContext& ctx) {
    if (j.is_null()) return;
    if (j.is_number()) {
      v = j.get<T>();
    } else {
      ctx.Mismatch(j, TypeName());
    }
  }
  static void Read(Cursor& c, T& v, DecodeContext& ctx) { detail::ReadNumber(c, v, ctx); }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string TypeName() { return sizeof(T) == 4 ? "float32" : "float64"; }
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static void Decode(const OrderedJson& j, std::string& v, DecodeContext& ctx) {
    if (j.is_null()) return;
    if (j.is_string()) {
      v = j.get_ref<const std::string&>();
    } else {
      ctx.Mismatch(j, TypeName());
    }
  }
  static void Read(Cursor& c, std::string& v, DecodeContext& ctx) {
    if (detail::Expect<std::string>(c, Cursor::Kind::kString, ctx, detail::KeepOnNull)) c.TakeString(v);
  }
  static void Skim(Cursor& c, DecodeContext& ctx) {
    if (detail::Expect<std::string>(c, Cursor::Kind::kString, ctx, detail::KeepOnNull)) c.Skip();
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string TypeName() { return "string"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  }
  static void Decode(const OrderedJson& j, std::optional<T>& v, DecodeContext& ctx) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    DecodeValue(j, *v, ctx);
  }
  static void Read(Cursor& c, std::optional<T>& v, DecodeContext& ctx) {
    if (c.Peek() == Cursor::Kind::kNull) {
      c.Skip();
      v.reset();
      return;
    }
    if (!v) v.emplace();
    ReadValue(c, *v, ctx);
  }
  static void Skim(Cursor& c, DecodeContext& ctx) {
    if (c.Peek() == Cursor::Kind::kNull) {
      c.Skip();
      return;
    }
    SkimValue<T>(c, ctx);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static std::string TypeName() { return "*" + jsonutil::TypeName<T>(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e);
    w.EndArray();
  }
  static void Decode(const OrderedJson& j, std::vector<T>& v, DecodeContext& ctx) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_array()) {
      ctx.Mismatch(j, TypeName());
      return;
    }
    v.clear();
    v.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) DecodeValue(j[i], v[i], ctx);
  }
  static void Read(Cursor& c, std::vector<T>& v, DecodeContext& ctx) {
    if (!detail::Expect<std::vector<T>>(c, Cursor::Kind::kArray, ctx, [&] { v.clear(); })) return;
    v.clear();
    v.resize(c.CountElements());
    c.Enter();
    std::size_t i = 0;
    for (bool first = true; c.Next(first); ++i) ReadValue(c, v[i], ctx);
  }
  static void Skim(Cursor& c, DecodeContext& ctx) {
    if (!detail::Expect<std::vector<T>>(c, Cursor::Kind::kArray, ctx, detail::KeepOnNull)) return;
    c.Enter();
    for (bool first = true; c.Next(first);) SkimValue<T>(c, ctx);
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static std::string TypeName() { return "[]" + jsonutil::TypeName<T>(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Encode(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeValue(w, e);
    }
    w.EndObject();
  }
  static void Decode(const OrderedJson& j, std::map<std::string, T>& v, DecodeContext& ctx) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_object()) {
      ctx.Mismatch(j, TypeName());
      return;
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
      T e{};
      DecodeValue(it.value(), e, ctx);
      v[it.key()] = std::move(e);
    }
  }
  static void Read(Cursor& c, std::map<std::string, T>& v, DecodeContext& ctx) {
    if (!detail::Expect<std::map<std::string, T>>(c, Cursor::Kind::kObject, ctx, [&] { v.clear(); })) return;
    c.Enter();
    std::string scratch;
    for (bool first = true; c.Next(first);) {
      std::string key(c.TakeKey(scratch));
      T e{};
      ReadValue(c, e, ctx);
      v[std::move(key)] = std::move(e);
    }
  }
  static void Skim(Cursor& c, DecodeContext& ctx) {
    if (!detail::Expect<std::map<std::string, T>>(c, Cursor::Kind::kObject, ctx, detail::KeepOnNull)) return;
    c.Enter();
    std::string scratch;
    for (bool first = true; c.Next(first);) {
      (void)c.TakeKey(scratch);
      SkimValue<T>(c, ctx);
    }
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static std::string TypeName() { return "map[string]" + jsonutil::TypeName<T>(); }
};

template <class J>
requires(std::same_as<J, Json> || std::same_as<J, OrderedJson>) struct Codec<J> {
  static void Encode(Writer& w, const J& v) { WriteValue(w, v); }
  static void Decode(const OrderedJson& j, J& v, DecodeContext&) {
    if constexpr (std::same_as<J, Json>) {
      v = ToSorted(j);
    } else {
      v = LastOccurrences(j);
    }
  }
  static bool IsEmpty(const J& v) { return v.is_null() || v.is_discarded(); }
  static std::string TypeName() { return "interface {}"; }
};

// Time points as RFC 3339 text with nanoseconds.
template <>
struct Codec<base::Time> {
  static void Encode(Writer& w, const base::Time& v) { w.String(base::FormatRFC3339Nano(v)); }
  static void Decode(const OrderedJson& j, base::Time& v, DecodeContext& ctx) {
    if (j.is_null()) return;
    if (j.is_string()) {
      if (auto t = base::ParseRFC3339(j.get_ref<const std::string&>())) {
        v = *t;
        return;
      }
    }
    ctx.Mismatch(j, TypeName());
  }
  static bool IsEmpty(const base::Time&) { return false; }
  static std::string TypeName() { return "time.Time"; }
};

namespace detail {

template <class R, class M>
bool KeyMatches(const FieldDesc<R, M>& f, std::string_view key, bool fold) {
  return fold ? base::EqualFold(f.key, key) : f.key == key;
}

}  // namespace detail

template <HasJsonFields R>
struct Codec<R> {
  static void Encode(Writer& w, const R& v) {
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if ((f.options & kOmitEmpty) && IsEmptyValue(m)) return;
                w.Key(f.key);
                EncodeValue(w, m);
              }(),
              ...);
        },
        JsonFields(Tag<R>{}));
    w.EndObject();
  }

  static void Decode(const OrderedJson& j, R& v, DecodeContext& ctx) {
    if (j.is_null()) return;
    if (!j.is_object()) {
      ctx.Mismatch(j, TypeName());
      return;
    }
    const auto fields = JsonFields(Tag<R>{});
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      bool found = DecodeMember(fields, key, it.value(), v, ctx, false);
      if (!found && ctx.options().case_insensitive) found = DecodeMember(fields, key, it.value(), v, ctx, true);
      if (!found && ctx.options().disallow_unknown) ctx.Unknown(key);
    }
  }

  static void Read(Cursor& c, R& v, DecodeContext& ctx) {
    Members(c, ctx, [&](const auto& f) { ReadValue(c, v.*(f.member), ctx); });
  }
  static void Skim(Cursor& c, DecodeContext& ctx) {
    Members(c, ctx, [&](const auto& f) { SkimValue<MemberType<decltype(f)>>(c, ctx); });
  }
  // Read, keeping only the members whose keys `keep` accepts; the others
  // are skimmed.
  template <class Keep>
  static void ReadSome(Cursor& c, R& v, DecodeContext& ctx, const Keep& keep) {
    Members(c, ctx, [&](const auto& f) {
      if (keep(f.key)) {
        ReadValue(c, v.*(f.member), ctx);
      } else {
        SkimValue<MemberType<decltype(f)>>(c, ctx);
      }
    });
  }

  static bool IsEmpty(const R&) { return false; }
  static std::string TypeName() { return "struct"; }

 private:
  template <class Fields>
  static bool DecodeMember(const Fields& fields, const std::string& key, const OrderedJson& value, R& v,
                           DecodeContext& ctx, bool fold) {
    return std::apply(
        [&](const auto&... f) {
          return ([&] {
            if (!detail::KeyMatches(f, key, fold)) return false;
            ctx.Push(f.key);
            DecodeValue(value, v.*(f.member), ctx);
            ctx.Pop();
            return true;
          }() || ...);
        },
        fields);
  }

  template <class F>
  using MemberType = std::remove_cvref_t<decltype(std::declval<R&>().*(std::declval<F>().member))>;

  // The members of the object that is the next value: each one that matches
  // a field is given to on_field(field) with the cursor at its value, any
  // other is passed over.
  template <class OnField>
  static void Members(Cursor& c, DecodeContext& ctx, const OnField& on_field) {
    if (!detail::Expect<R>(c, Cursor::Kind::kObject, ctx, detail::KeepOnNull)) return;
    const auto fields = JsonFields(Tag<R>{});
    std::string scratch;
    c.Enter();
    for (bool first = true; c.Next(first);) {
      const std::string_view key = c.TakeKey(scratch);
      bool found = MatchMember(fields, key, ctx, false, on_field);
      if (!found && ctx.options().case_insensitive) found = MatchMember(fields, key, ctx, true, on_field);
      if (!found) {
        if (ctx.options().disallow_unknown) ctx.Unknown(key);
        c.Skip();
      }
    }
  }

  template <class Fields, class OnField>
  static bool MatchMember(const Fields& fields, std::string_view key, DecodeContext& ctx, bool fold,
                          const OnField& on_field) {
    return std::apply(
        [&](const auto&... f) {
          return ([&] {
            if (!detail::KeyMatches(f, key, fold)) return false;
            ctx.Push(f.key);
            on_field(f);
            ctx.Pop();
            return true;
          }() || ...);
        },
        fields);
  }
};

// The compact encoding of a value (non-finite numbers as null).
template <class T>
std::string Encode(const T& v) {
  Writer w;
  EncodeValue(w, v);
  return w.Take();
}

// The compact encoding, or ErrUnsupportedValue for a non-finite number.
template <class T>
base::Result<std::string> EncodeChecked(const T& v) {
  Writer w;
  EncodeValue(w, v);
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}

// The readable encoding: two blanks per level, ends with one line feed.
template <class T>
std::string EncodeIndent(const T& v) {
  return IndentCompact(Encode(v));
}

// Decodes `j` into `v` (fields not present in `j` keep their values). The
// members of an object are read in order, each occurrence of a repeated one
// checked, so the last occurrence that matches a field wins.
template <class T>
base::Error DecodeFrom(const OrderedJson& j, T& v, const DecodeOptions& options = {}) {
  DecodeContext ctx(options);
  DecodeValue(j, v, ctx);
  return ctx.error();
}
template <class T>
base::Error DecodeFrom(const Json& j, T& v, const DecodeOptions& options = {}) {
  return DecodeFrom(ToOrdered(j), v, options);
}

// Decodes one JSON text into `v`, as DecodeFrom its ParseDocument value
// would (a text that does not parse leaves `v` untouched), reading the
// values straight from the text.
template <class T>
base::Error DecodeInto(std::string_view text, T& v, const DecodeOptions& options = {}) {
  if (auto err = CheckDocument(text, options.limits, options.numbers)) return err;
  Cursor cursor(text, options.numbers);
  DecodeContext ctx(options);
  ReadValue(cursor, v, ctx);
  return ctx.error();
}

// DecodeInto for a record, keeping only the members whose keys `keep`
// accepts. The others are checked as DecodeInto checks them and left as
// they are, so the error is the one DecodeInto gives.
template <HasJsonFields T, class Keep>
base::Error DecodeSomeInto(std::string_view text, T& v, const Keep& keep, const DecodeOptions& options = {}) {
  if (auto err = CheckDocument(text, options.limits, options.numbers)) return err;
  Cursor cursor(text, options.numbers);
  DecodeContext ctx(options);
  Codec<T>::ReadSome(cursor, v, ctx, keep);
  return ctx.error();
}

// Decodes one JSON text into a fresh value.
template <class T>
base::Result<T> Decode(std::string_view text, const DecodeOptions& options = {}) {
  T v{};
  if (auto err = DecodeInto(text, v, options)) return base::Fail(err);
  return v;
}

}  // namespace wrenmoor::jsonutil
