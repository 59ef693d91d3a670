#include "jsonutil/json.h"

#include <iterator>
#include <sstream>

#include "base/sprintf.h"
#include "base/utf8.h"

namespace wrenmoor::jsonutil {

const base::Error ErrSyntax = base::Error::New("invalid JSON");
const base::Error ErrTooLarge = base::Error::New("JSON text too large");
const base::Error ErrTooDeep = base::Error::New("JSON nested too deeply");

namespace {

// Checks size and nesting depth without recursion and reports whether the
// text holds invalid UTF-8 (which nlohmann would refuse).
base::Error Prescan(std::string_view text, const ParseLimits& limits, bool& invalid_utf8) {
  invalid_utf8 = false;
  if (text.size() > limits.max_bytes) {
    return base::Errorf("%w: %d bytes, at most %d", ErrTooLarge, text.size(), limits.max_bytes);
  }
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      auto d = base::utf8::DecodeRune(text.substr(i));
      if (d.size == 1 && d.rune == base::utf8::kRuneError) invalid_utf8 = true;
      i += d.size - 1;
      continue;
    }
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limits.max_depth) {
        return base::Errorf("%w: more than %d levels", ErrTooDeep, limits.max_depth);
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return {};
}

std::string Describe(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  if (what.find("unexpected end of input") != std::string::npos) return "unexpected end of JSON input";
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  auto pos = what.find("] ");
  if (pos != std::string::npos) what.erase(0, pos + 2);
  return what;
}

base::Result<std::string_view> Prepared(std::string_view text, const ParseLimits& limits, std::string& repaired);

template <class J>
base::Result<J> ParseAs(std::string_view text, const ParseLimits& limits) {
  std::string repaired;
  auto prepared = Prepared(text, limits, repaired);
  if (!prepared) return base::Fail(prepared.error());
  text = *prepared;
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return base::Fail(base::Error::Wrapping(Describe(e), {ErrSyntax}));
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Wrapping(e.what(), {ErrSyntax}));
  }
}

// The text with invalid UTF-8 replaced, or the error of the limits.
base::Result<std::string_view> Prepared(std::string_view text, const ParseLimits& limits, std::string& repaired) {
  bool invalid_utf8 = false;
  if (auto err = Prescan(text, limits, invalid_utf8)) return base::Fail(err);
  if (!invalid_utf8) return text;
  repaired = base::utf8::ToValid(text);
  return std::string_view(repaired);
}

template <class J>
void WriteAny(Writer& w, const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.Null();
      return;
    case T::boolean:
      w.Bool(v.template get<bool>());
      return;
    case T::number_integer:
      w.Int(v.template get<std::int64_t>());
      return;
    case T::number_unsigned:
      w.Uint(v.template get<std::uint64_t>());
      return;
    case T::number_float:
      w.Double(v.template get<double>());
      return;
    case T::string:
      w.String(v.template get_ref<const std::string&>());
      return;
    case T::binary:
      w.Null();
      return;
    case T::array:
      w.BeginArray();
      for (const auto& e : v) WriteAny(w, e);
      w.EndArray();
      return;
    case T::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteAny(w, it.value());
      }
      w.EndObject();
      return;
  }
}

}  // namespace

base::Result<Json> Parse(std::string_view text, const ParseLimits& limits) { return ParseAs<Json>(text, limits); }
base::Result<OrderedJson> ParseOrdered(std::string_view text, const ParseLimits& limits) {
  return ParseAs<OrderedJson>(text, limits);
}

base::Result<Leading> ParseLeading(std::string_view text, const ParseLimits& limits) {
  std::string repaired;
  auto prepared = Prepared(text, limits, repaired);
  if (!prepared) return base::Fail(prepared.error());
  // A stream parse stops right after the first value.
  std::istringstream in{std::string(*prepared)};
  Leading out;
  try {
    in >> out.value;
  } catch (const nlohmann::json::parse_error& e) {
    return base::Fail(base::Error::Wrapping(Describe(e), {ErrSyntax}));
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Wrapping(e.what(), {ErrSyntax}));
  }
  out.rest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

void WriteValue(Writer& w, const Json& v) { WriteAny(w, v); }
void WriteValue(Writer& w, const OrderedJson& v) { WriteAny(w, v); }

std::string Compact(const Json& v) {
  Writer w;
  WriteAny(w, v);
  return w.Take();
}
std::string Compact(const OrderedJson& v) {
  Writer w;
  WriteAny(w, v);
  return w.Take();
}

base::Result<std::string> Marshal(const Json& v) {
  Writer w;
  WriteAny(w, v);
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}
base::Result<std::string> Marshal(const OrderedJson& v) {
  Writer w;
  WriteAny(w, v);
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}

std::string Indent(const Json& v) { return IndentCompact(Compact(v)); }
std::string Indent(const OrderedJson& v) { return IndentCompact(Compact(v)); }

}  // namespace wrenmoor::jsonutil
