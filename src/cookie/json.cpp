// The JSON cookie format, the kernel's export file, normalisation and merge.
// Arrays are read item by item from a token stream, so that the item limits
// act before anything is decoded and no value is built that is not needed.
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "cookie/cookie.h"
#include "cookie/internal.h"
#include "jsonutil/record.h"
#include "jsonutil/tokens.h"

namespace wrenmoor::cookie {

namespace {

using jsonutil::TokenReader;
using Kind = TokenReader::Kind;

// The members of a JSON import item that matter, as their source texts
// (empty when absent); a repeated member counts with its last value.
enum Slot { kName, kValue, kDomain, kPath, kSameSite, kSecure, kHttpOnly, kSession, kExpires, kExpirationDate, kSlots };
constexpr std::array<std::string_view, kSlots> kSlotNames = {
    "name", "value", "domain", "path", "sameSite", "secure", "httpOnly", "session", "expires", "expirationDate"};
using ImportItem = std::array<std::string_view, kSlots>;

// A member that only the kernel's export items have.
bool IsExportMember(std::string_view key) {
  return key == "expiration_time" || key == "http_only" || key == "same_site";
}

// Reads the object at the reader's position; an error is the reader's.
base::Error ReadImportItem(TokenReader& r, ImportItem& item, bool& export_member) {
  WRENMOOR_RETURN_IF_ERROR(r.BeginObject());
  while (r.More()) {
    auto key = r.Key();
    if (!key) return key.error();
    auto raw = r.Value();
    if (!raw) return raw.error();
    if (IsExportMember(*key)) export_member = true;
    for (std::size_t s = 0; s < kSlots; ++s) {
      if (*key == kSlotNames[s]) {
        item[s] = *raw;
        break;
      }
    }
  }
  return r.EndObject();
}

bool Present(std::string_view raw) { return !raw.empty() && raw != "null"; }

base::Result<std::string> NormalizedSameSite(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  if (s == "lax") return std::string("Lax");
  if (s == "none" || s == "no_restriction") return std::string("None");
  if (s == "strict") return std::string("Strict");
  if (s == "unspecified" || s.empty()) return std::string("Unspecified");
  return base::Fail(ErrInvalidCookieInput);
}

base::Result<double> ParseExpiration(std::string_view text) {
  auto v = base::ParseFloat(base::TrimSpace(text));
  if (!v || !std::isfinite(*v)) {
    return base::Fail(base::Errorf("%w: expiration must be a finite number", ErrInvalidCookieInput));
  }
  return *v;
}

base::Result<Cookie> ImportCookie(const ImportItem& item, std::size_t n, std::string_view default_domain) {
  for (Slot s : {kName, kValue, kDomain, kPath, kSameSite}) {
    if (Present(item[s]) && item[s].front() != '"') {
      return base::Fail(base::Errorf("%w: JSON item %d has invalid %s", ErrInvalidCookieInput, n, kSlotNames[s]));
    }
  }
  for (Slot s : {kSecure, kHttpOnly, kSession}) {
    if (Present(item[s]) && item[s] != "true" && item[s] != "false") {
      return base::Fail(base::Errorf("%w: JSON item %d has invalid %s", ErrInvalidCookieInput, n, kSlotNames[s]));
    }
  }
  auto text = [&](Slot s) { return Present(item[s]) ? jsonutil::DecodeStringToken(item[s]) : std::string(); };
  Cookie c;
  c.name = text(kName);
  if (c.name.empty()) return base::Fail(base::Errorf("%w: JSON item %d has no name", ErrInvalidCookieInput, n));
  if (!Present(item[kValue])) {
    return base::Fail(base::Errorf("%w: JSON item %d has no string value", ErrInvalidCookieInput, n));
  }
  c.value = text(kValue);
  c.domain = text(kDomain);
  c.path = text(kPath);
  c.secure = item[kSecure] == "true";
  c.http_only = item[kHttpOnly] == "true";
  c.session = item[kSession] == "true";

  Slot expiry = Present(item[kExpires]) ? kExpires : kExpirationDate;
  if (Present(item[expiry])) {
    // A string counts by its text, any other value by its JSON text: a
    // number as written.
    std::string expiry_text =
        item[expiry].front() == '"' ? jsonutil::DecodeStringToken(item[expiry]) : std::string(item[expiry]);
    if (!base::TrimSpace(expiry_text).empty()) {
      auto v = ParseExpiration(expiry_text);
      if (!v) return base::Fail(base::Errorf("JSON item %d: %w", n, v.error()));
      c.expiry_time = *v;
    }
  }
  if (c.session && c.expiry_time > 0) {
    return base::Fail(
        base::Errorf("%w: JSON item %d has conflicting session and expiration", ErrInvalidCookieInput, n));
  }
  auto same_site = NormalizedSameSite(text(kSameSite));
  if (!same_site) return base::Fail(base::Errorf("%w: JSON item %d has invalid sameSite", ErrInvalidCookieInput, n));
  c.same_site = std::move(*same_site);
  if (c.domain.empty()) c.domain = default_domain;
  if (c.path.empty()) c.path = "/";
  if (internal::HasControl(c.name, true) || internal::HasControl(c.value, true) ||
      internal::HasControl(c.domain, true) || internal::HasControl(c.path, true) || !c.path.starts_with('/')) {
    return base::Fail(base::Errorf("%w: JSON item %d has invalid fields", ErrInvalidCookieInput, n));
  }
  return c;
}

// The members of a kernel export item, in the order of its messages.
enum ExportSlot { kXName, kXValue, kXDomain, kXPath, kXExpiration, kXSecure, kXHttpOnly, kXSameSite, kXSlots };
constexpr std::array<std::string_view, kXSlots> kExportNames = {
    "name", "value", "domain", "path", "expiration_time", "secure", "http_only", "same_site"};

base::Result<Cookie> ExportCookie(std::array<std::optional<std::string>, kXSlots>& member,
                                  std::map<std::string, std::string>& others, bool non_string, std::size_t n) {
  if (non_string) {
    return base::Fail(base::Errorf("%w: Larkspire item %d has a non-string field", ErrInvalidCookieInput, n));
  }
  for (std::size_t s = 0; s < kXSlots; ++s) {
    if (!member[s]) {
      return base::Fail(base::Errorf("%w: Larkspire item %d lacks %s", ErrInvalidCookieInput, n, kExportNames[s]));
    }
  }
  if (member[kXName]->empty() || member[kXDomain]->empty() || !member[kXPath]->starts_with('/')) {
    return base::Fail(
        base::Errorf("%w: Larkspire item %d has invalid name, domain, or path", ErrInvalidCookieInput, n));
  }
  for (ExportSlot s : {kXName, kXDomain, kXPath}) {
    if (internal::HasControl(*member[s], true)) {
      return base::Fail(
          base::Errorf("%w: Larkspire item %d has invalid %s", ErrInvalidCookieInput, n, kExportNames[s]));
    }
  }
  for (ExportSlot s : {kXSecure, kXHttpOnly}) {
    if (*member[s] != "0" && *member[s] != "1") {
      return base::Fail(
          base::Errorf("%w: Larkspire item %d has invalid %s", ErrInvalidCookieInput, n, kExportNames[s]));
    }
  }
  const std::string& same_site = *member[kXSameSite];
  const char* same_site_name = same_site == "-1"  ? "Unspecified"
                               : same_site == "0" ? "None"
                               : same_site == "1" ? "Lax"
                               : same_site == "2" ? "Strict"
                                                  : nullptr;
  if (!same_site_name) {
    return base::Fail(base::Errorf("%w: Larkspire item %d has invalid same_site", ErrInvalidCookieInput, n));
  }
  auto expiry = internal::ParseExpirySeconds(*member[kXExpiration]);
  if (!expiry) {
    return base::Fail(base::Errorf("%w: Larkspire item %d has invalid expiration_time", ErrInvalidCookieInput, n));
  }
  Cookie c;
  c.name = std::move(*member[kXName]);
  c.value = std::move(*member[kXValue]);
  c.domain = std::move(*member[kXDomain]);
  c.path = std::move(*member[kXPath]);
  c.secure = *member[kXSecure] == "1";
  c.http_only = *member[kXHttpOnly] == "1";
  c.same_site = same_site_name;
  c.expiry_time = static_cast<double>(*expiry);
  c.session = *expiry == 0;
  c.larkspire = std::move(others);
  return c;
}

// The number of items of a JSON array text, by a quick look that does not
// check it; a hint for reserving the result.
std::size_t CountItems(std::string_view text) {
  std::size_t commas = 0;
  int depth = 0;
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // The closing quote: the next one not escaped by an odd run of
      // backslashes.
      for (std::size_t from = i + 1;;) {
        const void* quote = std::memchr(text.data() + from, '"', text.size() - from);
        if (!quote) return any ? commas + 1 : 0;
        std::size_t at = static_cast<const char*>(quote) - text.data();
        std::size_t run = at;
        while (run > from && text[run - 1] == '\\') --run;
        if ((at - run) % 2 == 0) {
          i = at;
          break;
        }
        from = at + 1;
      }
    } else if (c == '[' || c == '{') {
      if (++depth == 2) any = true;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      ++commas;
    }
  }
  return any ? commas + 1 : 0;
}

// inspectImportArray: the item count and kinds of a JSON import array, and
// whether it is a kernel export.
base::Result<bool> InspectImportArray(std::string_view text) {
  TokenReader r(text, internal::TextLimits());
  if (r.BeginArray()) return base::Fail(base::Errorf("%w: expected a JSON cookie array", ErrInvalidCookieInput));
  std::size_t n = 0;
  bool kernel_export = false;
  while (r.More()) {
    if (n == kMaxImportCookies) {
      return base::Fail(base::Errorf("%w: too many imported cookies", ErrInvalidCookieInput));
    }
    ++n;
    bool object = r.Peek() == Kind::kObject && !r.BeginObject();
    while (object && r.More()) {
      auto key = r.Key();
      object = key && r.Value();
      if (object && IsExportMember(*key)) kernel_export = true;
    }
    if (!object || r.EndObject()) {
      return base::Fail(base::Errorf("%w: JSON cookie item %d is not an object", ErrInvalidCookieInput, n));
    }
  }
  if (r.EndArray()) return base::Fail(base::Errorf("%w: expected a JSON cookie array", ErrInvalidCookieInput));
  return kernel_export;
}

// The cookies as an indented JSON list, without a final line feed.
std::string IndentedList(std::string_view compact) {
  std::string out = jsonutil::IndentCompact(compact);
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// mergeCookieObjects: the items of a JSON cookie text as written.
base::Result<std::vector<std::string_view>> CookieObjects(std::string_view text) {
  text = internal::Prepared(text);
  std::vector<std::string_view> items;
  if (text.empty()) return items;
  if (auto parsed = ParseText(text, "json", ""); !parsed) return base::Fail(parsed.error());
  if (text.starts_with('{')) {
    items.push_back(text);
    return items;
  }
  TokenReader r(text, internal::TextLimits());
  if (auto err = r.BeginArray()) return base::Fail(err);
  while (r.More()) {
    WRENMOOR_ASSIGN_OR_RETURN(auto item, r.Value());
    items.push_back(item);
  }
  if (auto err = r.EndArray()) return base::Fail(err);
  return items;
}

}  // namespace

namespace internal {

base::Result<std::vector<Cookie>> ParseJSONText(std::string_view text, std::string_view default_domain) {
  TokenReader r(text, TextLimits());
  if (text.starts_with('{')) {
    ImportItem item{};
    bool export_member = false;
    if (ReadImportItem(r, item, export_member) || !r.AtEnd()) {
      return base::Fail(base::Errorf("%w: JSON item %d is not an object", ErrInvalidCookieInput, 1));
    }
    WRENMOOR_ASSIGN_OR_RETURN(Cookie c, ImportCookie(item, 1, default_domain));
    return std::vector<Cookie>{std::move(c)};
  }

  auto not_array = [] {
    return base::Fail(base::Errorf("%w: expected a JSON cookie object or array", ErrInvalidCookieInput));
  };
  if (r.Peek() == Kind::kNull) {
    if (r.Value() && r.AtEnd()) {
      return base::Fail(base::Errorf("%w: expected a JSON cookie array", ErrInvalidCookieInput));
    }
    return not_array();
  }
  if (r.BeginArray()) return not_array();
  std::vector<Cookie> cookies;
  base::Error first_fault;
  bool kernel_export = false;
  std::size_t n = 0;
  while (r.More()) {
    ++n;
    if (r.Peek() != Kind::kObject) {
      if (!r.Value()) return not_array();
      if (!first_fault) {
        first_fault = base::Errorf("%w: JSON item %d is not an object", ErrInvalidCookieInput, n);
      }
      continue;
    }
    ImportItem item{};
    if (ReadImportItem(r, item, kernel_export)) return not_array();
    if (first_fault || kernel_export) continue;
    auto c = ImportCookie(item, n, default_domain);
    if (c) {
      cookies.push_back(std::move(*c));
    } else {
      first_fault = c.error();
    }
  }
  if (r.EndArray() || !r.AtEnd()) return not_array();
  if (kernel_export) return ParseLarkspireExport(text);
  if (first_fault) return base::Fail(first_fault);
  return cookies;
}

}  // namespace internal

base::Result<std::vector<Cookie>> ParseLarkspireExport(std::string_view bytes) {
  TokenReader r(bytes, internal::TextLimits());
  if (r.BeginArray()) {
    return base::Fail(base::Errorf("%w: expected a Larkspire cookie array", ErrInvalidCookieInput));
  }
  std::vector<Cookie> cookies;
  cookies.reserve(std::min(CountItems(bytes), kMaxLarkspireCookies));
  std::size_t n = 0;
  while (r.More()) {
    if (n == kMaxLarkspireCookies) {
      return base::Fail(base::Errorf("%w: too many Larkspire cookies", ErrInvalidCookieInput));
    }
    ++n;
    std::array<std::optional<std::string>, kXSlots> member;
    std::map<std::string, std::string> others;
    bool non_string = false;
    bool object = r.Peek() == Kind::kObject && !r.BeginObject();
    while (object && r.More()) {
      auto key = r.Key();
      if (!key) {
        object = false;
        break;
      }
      if (r.Peek() != Kind::kString) {
        object = r.Value().has_value();
        non_string = true;
        continue;
      }
      auto value = r.String();
      if (!value) {
        object = false;
        break;
      }
      std::size_t s = 0;
      while (s < kXSlots && *key != kExportNames[s]) ++s;
      if (s < kXSlots) {
        member[s] = std::move(*value);
      } else {
        others.insert_or_assign(std::move(*key), std::move(*value));
      }
    }
    if (!object || r.EndObject()) {
      return base::Fail(base::Errorf("%w: Larkspire item %d is not an object", ErrInvalidCookieInput, n));
    }
    WRENMOOR_ASSIGN_OR_RETURN(Cookie c, ExportCookie(member, others, non_string, n));
    cookies.push_back(std::move(c));
  }
  if (r.EndArray()) {
    return base::Fail(base::Errorf("%w: expected the end of the Larkspire cookie array", ErrInvalidCookieInput));
  }
  if (!r.AtEnd()) {
    return base::Fail(base::Errorf("%w: unexpected data after Larkspire cookie array", ErrInvalidCookieInput));
  }
  return cookies;
}

base::Result<NormalizedJSON> NormalizeJSONText(std::string_view text, std::string_view default_domain) {
  text = internal::Prepared(text);
  auto not_document = [] {
    return base::Fail(base::Errorf("%w: expected a JSON cookie document", ErrInvalidCookieInput));
  };
  {
    TokenReader check(text, internal::TextLimits());
    if (!check.Value() || !check.AtEnd()) return not_document();
  }
  if (text.starts_with('{')) {
    TokenReader r(text, internal::TextLimits());
    if (r.BeginObject()) return not_document();
    std::optional<std::string_view> wrapped;
    while (r.More()) {
      auto key = r.Key();
      if (!key) return not_document();
      auto raw = r.Value();
      if (!raw) return not_document();
      if (*key == "cookies") wrapped = *raw;
    }
    if (wrapped) {
      if (!base::TrimSpace(*wrapped).starts_with('[')) {
        return base::Fail(base::Errorf("%w: wrapped cookies must be an array", ErrInvalidCookieInput));
      }
      text = base::TrimSpace(*wrapped);
    }
  }

  NormalizedJSON out;
  if (text.starts_with('[')) {
    WRENMOOR_ASSIGN_OR_RETURN(bool kernel_export, InspectImportArray(text));
    if (kernel_export) {
      WRENMOOR_ASSIGN_OR_RETURN(out.cookies, ParseLarkspireExport(text));
      out.text = IndentedList(jsonutil::Encode(out.cookies));
      return out;
    }
  }
  WRENMOOR_ASSIGN_OR_RETURN(out.cookies, ParseText(text, "json", default_domain));
  for (std::size_t i = 0; i < out.cookies.size(); ++i) {
    if (out.cookies[i].domain.empty() || out.cookies[i].path.empty()) {
      return base::Fail(
          base::Errorf("%w: JSON cookie item %d lacks a valid domain or path", ErrInvalidCookieInput, i + 1));
    }
  }
  out.text = text;
  return out;
}

base::Result<std::string> MergeJSONText(std::string_view existing, std::string_view other) {
  auto first = CookieObjects(existing);
  if (!first) return base::Fail(base::Errorf("Cookie 格式有误，请输入 JSON 格式的 Cookie：%w", first.error()));
  auto second = CookieObjects(other);
  if (!second) return base::Fail(base::Errorf("其他 Cookie 格式有误，请输入 JSON 格式的 Cookie：%w", second.error()));
  if (second->empty()) return std::string(existing);
  std::string compact = "[";
  for (const auto* items : {&*first, &*second}) {
    for (std::string_view item : *items) {
      if (compact.size() > 1) compact += ',';
      jsonutil::AppendCompactSource(compact, item);
    }
  }
  compact += ']';
  return IndentedList(compact);
}

}  // namespace wrenmoor::cookie
