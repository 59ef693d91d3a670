// Release notes as the updates tab shows them: raw HTML cut out of the
// Markdown, links resolved against the update server, and the section of
// the embedded changelog that belongs to the running version.
#pragma once

#include <string>
#include <string_view>

namespace wrenmoor::gui::settings {

// Where relative links of the release notes point.
inline constexpr std::string_view kUpdateOrigin = "https://updates.wrenmoor.app";

// The Markdown without its HTML blocks and inline HTML; the rest of the
// text is kept byte for byte.
std::string ReleaseNotesMarkdown(std::string_view markdown);

// The link to open for a link of the notes, resolved against `origin` (an
// empty link is the origin itself); empty for a fragment, a link that does
// not parse or one that is not a web address.
std::string ReleaseNoteURL(std::string_view link, std::string_view origin = kUpdateOrigin);

// The changelog's section for `version` (one leading "v" ignored on both
// sides), trimmed; empty when no "## " heading names it.
std::string ChangelogReleaseNotes(std::string_view changelog, std::string_view version);

}  // namespace wrenmoor::gui::settings
