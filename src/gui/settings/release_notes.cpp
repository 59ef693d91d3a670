/*
 * Prepares release notes for display: raw HTML is cut out of Markdown, a link is resolved to a web
 * address, and one version's section is picked out of a changelog. The cut runs md4c over the
 * text; the parser's callbacks share one HtmlRanges through the user pointer and record byte
 * ranges, which are then skipped while the source is copied. No state survives a call, and a
 * refused link or an unmatched version gives an empty string.
 */
#include "gui/settings/release_notes.h"

#include <md4c.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view_base.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace wrenmoor::gui::settings {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

// The source ranges of the HTML the parser reports: a block from its first
// line to the end of its last one with the line end, an inline piece as it
// stands.
struct HtmlRanges {
  std::string_view source;
  std::vector<Range> ranges;
  bool in_block = false;
  // Starts as an empty range with begin at npos and end at 0, so the first min and max in Text
  // take the piece's own bounds.
  Range block{std::string_view::npos, 0};

  // The parser can pass text that is not part of the source, such as a line end of its own; an
  // offset exists only for a pointer into the source.
  bool Inside(const MD_CHAR* text) const { return text >= source.data() && text < source.data() + source.size(); }
};

int EnterBlock(MD_BLOCKTYPE type, void*, void* user) {
  auto* r = static_cast<HtmlRanges*>(user);
  if (type == MD_BLOCK_HTML) {
    r->in_block = true;
    r->block = {std::string_view::npos, 0};
  }
  return 0;
}

int LeaveBlock(MD_BLOCKTYPE type, void*, void* user) {
  auto* r = static_cast<HtmlRanges*>(user);
  if (type != MD_BLOCK_HTML) return 0;
  r->in_block = false;
  if (r->block.first == std::string_view::npos) return 0;
  // The recorded text ends before the line end, so the range is stretched over "\r\n" or "\n". For
  // "<p>x</p>\r\n\r\nok" it grows from 0-8 to 0-10 and the blank line after it stays.
  std::size_t end = r->block.second;
  if (end < r->source.size() && r->source[end] == '\r') ++end;
  if (end < r->source.size() && r->source[end] == '\n') ++end;
  r->ranges.emplace_back(r->block.first, end);
  return 0;
}

// md4c calls the span callbacks without a null check, so they have to be set even though spans
// don't matter here.
int Span(MD_SPANTYPE, void*, void*) { return 0; }

int Text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto* r = static_cast<HtmlRanges*>(user);
  if (type != MD_TEXT_HTML || !r->Inside(text)) return 0;
  const std::size_t begin = static_cast<std::size_t>(text - r->source.data());
  const std::size_t end = std::min(begin + size, r->source.size());
  if (r->in_block) {
    r->block.first = std::min(r->block.first, begin);
    r->block.second = std::max(r->block.second, end);
  } else {
    r->ranges.emplace_back(begin, end);
  }
  return 0;
}

}  // namespace

std::string ReleaseNotesMarkdown(std::string_view markdown) {
  HtmlRanges ranges{.source = markdown};
  MD_PARSER parser{};
  parser.flags = MD_DIALECT_GITHUB;
  parser.enter_block = EnterBlock;
  parser.leave_block = LeaveBlock;
  parser.enter_span = Span;
  parser.leave_span = Span;
  parser.text = Text;
  if (md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &ranges) != 0) {
    return std::string(markdown);
  }
  std::sort(ranges.ranges.begin(), ranges.ranges.end());
  std::string out;
  out.reserve(markdown.size());
  std::size_t at = 0;
  // Copies the gaps between the sorted ranges. "Press <kbd>Ctrl</kbd> now" has 6-11 and 15-21,
  // which leaves "Press ", "Ctrl" and " now". The max keeps `at` from moving back when ranges
  // overlap.
  for (const auto& [begin, end] : ranges.ranges) {
    if (begin > at) out.append(markdown.substr(at, begin - at));
    at = std::max(at, end);
  }
  if (at < markdown.size()) out.append(markdown.substr(at));
  return out;
}

std::string ReleaseNoteURL(std::string_view link, std::string_view origin) {
  // Has to come before resolving, which would turn "#x" into the origin plus a fragment and pass
  // the checks below.
  if (!link.empty() && link.front() == '#') return {};
  auto base = boost::urls::parse_absolute_uri(origin);
  auto ref = boost::urls::parse_uri_reference(link);
  if (!base || !ref) return {};
  boost::urls::url resolved;
  if (boost::urls::resolve(*base, *ref, resolved).has_error()) return {};
  // The checks look at the resolved address, as a relative link gets its scheme and host from the
  // origin.
  const std::string scheme = base::ToLower(resolved.scheme());
  if ((scheme != "https" && scheme != "http") || !resolved.has_authority() || resolved.host().empty()) return {};
  return std::string(resolved.buffer());
}

std::string ChangelogReleaseNotes(std::string_view changelog, std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  if (version.empty()) return {};
  std::string text(changelog);
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  const std::vector<std::string> lines = base::Split(text, "\n");
  // The space matters: "### " is no heading here, so subheadings stay inside their section.
  auto heading = [](const std::string& line) { return line.size() > 2 && line.starts_with("## "); };
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < lines.size() && !start; ++i) {
    if (!heading(lines[i])) continue;
    const std::vector<std::string> words = base::Fields(std::string_view(lines[i]).substr(3));
    if (words.empty()) continue;
    std::string_view word = words.front();
    // "[v0.3.0]" becomes "v0.3.0" and then "0.3.0"; a "[" without its "]" is left in the word.
    if (word.starts_with('[') && word.find(']') != std::string_view::npos) word = word.substr(1, word.find(']') - 1);
    if (word.starts_with('v')) word.remove_prefix(1);
    if (word == version) start = i + 1;
  }
  if (!start) return {};
  std::size_t end = *start;
  while (end < lines.size() && !heading(lines[end])) ++end;
  std::vector<std::string> section(lines.begin() + static_cast<std::ptrdiff_t>(*start),
                                   lines.begin() + static_cast<std::ptrdiff_t>(end));
  return std::string(base::TrimSpace(base::Join(section, "\n")));
}

}  // namespace wrenmoor::gui::settings
