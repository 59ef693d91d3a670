/*
 * Turns raw values of the API page into the text it shows or hands out, and typed or configured
 * text into checked values. Nothing here keeps state; the wording of relative times comes from the
 * locale's messages. For a quick start example, the base URL loses its trailing slashes, each
 * value is quoted for the language of the chosen template, and the results replace the template's
 * %s marks in order.
 */
#include "gui/apipage/texts.h"

#include <charconv>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/apipage/json.h"
#include "locales/messages.h"

namespace wrenmoor::gui::apipage {
namespace {

// One pass from left to right: inserted text is not scanned again, so a value that itself holds
// "%s" stays whole. Marks left over when the values run out are copied as they are, as is any
// other "%".
std::string Fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && value != values.end()) {
      out.append(*value++);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

// Takes base, header, header. The marks stand without quotes because the values bring their own.
// --globoff keeps curl from reading {id} as a pattern.
constexpr std::string_view kCurl =
    "base_url=%s\n"
    "curl --fail-with-body \"$base_url/profiles\" \\\n"
    "  -H %s\n"
    "\n"
    "curl --fail-with-body --globoff -X POST \\\n"
    "  \"$base_url/profiles/{id}/launch\" \\\n"
    "  -H %s \\\n"
    "  -H 'Content-Type: application/json' -d '{}'";

// The token mark takes an expression, either a string literal or an os.environ lookup, hence the
// import in both forms. The doubled braces come out of the f-string as {id}.
constexpr std::string_view kPython =
    "import os\n"
    "import requests\n"
    "\n"
    "base_url = %s\n"
    "token = %s\n"
    "headers = {\"Authorization\": f\"Bearer {token}\"}\n"
    "print(requests.get(\n"
    "    f\"{base_url}/profiles\", headers=headers).json())\n"
    "print(requests.post(\n"
    "    f\"{base_url}/profiles/{{id}}/launch\",\n"
    "    headers=headers, json={}).json())";

constexpr std::string_view kNode =
    "const baseURL = %s;\n"
    "const token = %s;\n"
    "const headers = {\n"
    "  Authorization: `Bearer ${token}`,\n"
    "  \"Content-Type\": \"application/json\",\n"
    "};\n"
    "console.log(await fetch(`${baseURL}/profiles`,\n"
    "  { headers }).then(r => r.json()));\n"
    "console.log(await fetch(\n"
    "  `${baseURL}/profiles/{id}/launch`,\n"
    "  { method: \"POST\", headers, body: \"{}\" }\n"
    ").then(r => r.json()));";

}  // namespace

std::optional<int> ApiPort(std::string_view draft) {
  if (draft.empty()) return std::nullopt;
  // Checked before parsing because from_chars would accept a minus sign. Leading zeros pass:
  // "01024" gives 1024.
  for (char c : draft) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(draft.data(), draft.data() + draft.size(), port);
  // A number too large for int is reported through `ec`, so a long run of digits is refused and
  // doesn't wrap into the range.
  if (ec != std::errc() || end != draft.data() + draft.size() || port < 1024 || port > 65535) return std::nullopt;
  return port;
}

std::string ApiRelativeTime(const base::Time& t, const base::Time& now) {
  if (t.IsZero()) return "—";
  using std::chrono::duration_cast;
  const base::Duration d = now.Sub(t);
  // A time after `now` gives a negative difference and also ends here. Further down, counts are
  // cut and not rounded: 3599 seconds are 59 minutes, 49 hours are 2 days.
  if (d < std::chrono::seconds(60)) return locales::ApiJustNow();
  if (d < std::chrono::hours(1)) return locales::ApiMinutesAgo(duration_cast<std::chrono::minutes>(d).count());
  if (d >= std::chrono::hours(24)) return locales::ApiDaysAgo(duration_cast<std::chrono::hours>(d).count() / 24);
  return locales::ApiHoursAgo(duration_cast<std::chrono::hours>(d).count());
}

std::string ApiRecentLatency(std::int64_t milliseconds) {
  if (milliseconds < 1000) return base::Sprintf("%dms", milliseconds);
  return base::Sprintf("%.1fs", static_cast<double>(milliseconds) / 1000);
}

std::string ReferenceBase(std::string_view base_url) {
  std::string_view base = TrimTrailingSlashes(base_url);
  // Slashes have to be gone first, or ".../api/v1/" would not match. 7 is the length of the
  // suffix, which is taken off once.
  if (base.ends_with("/api/v1")) base.remove_suffix(7);
  return std::string(base);
}

// The result points into the caller's text, which must outlive it.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop would never end.
  if (from.empty()) return s;
  // The search resumes after the inserted text, so `to` may contain `from`: "aa" with "a" to "ab"
  // gives "abab".
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quote, adds an escaped one
      // and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string ApiBuildQuickstart(int language, std::string_view base_url, std::string_view token, bool with_token) {
  const std::string_view base = TrimTrailingSlashes(base_url);
  switch (static_cast<CodeLanguage>(language)) {
    case CodeLanguage::kPython:
      // The quoted strings are temporaries that live until the return statement ends, long enough
      // for the views Fill reads.
      return Fill(kPython, {JsonQuote(base), with_token ? JsonQuote(token) : "os.environ[\"WRENMOOR_TOKEN\"]"});
    case CodeLanguage::kNode:
      return Fill(kNode, {JsonQuote(base), with_token ? JsonQuote(token) : "process.env.WRENMOOR_TOKEN"});
    // Takes curl and also any number that is no CodeLanguage.
    default: {
      // Double quotes let the shell expand $TOKEN; a real token is single-quoted so that nothing
      // in it is expanded.
      const std::string header =
          with_token ? ShellQuote("Authorization: Bearer " + std::string(token)) : "\"Authorization: Bearer $TOKEN\"";
      return Fill(kCurl, {ShellQuote(base), header, header});
    }
  }
}

}  // namespace wrenmoor::gui::apipage
