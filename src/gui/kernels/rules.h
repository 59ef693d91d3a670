// The pure rules of the kernel pages: which kernel versions count, what one
// catalog row shows (installed revision, kind, notes, dates, size) and what
// it offers, the platform label, and the extension search rule the
// extensions page and the profile editor share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/extension.h"
#include "services/kernel_catalog.h"

namespace wrenmoor::gui::kernels {

using services::LarkspireKernelVersion;

// The text itself when it is a build batch (a real yyyymmdd date in 2020 or
// later), else "".
std::string SettingsBatchVersion(std::string_view text);

// A row's installation kinds and operations.
inline constexpr std::string_view kKindNotInstalled = "not_installed";
inline constexpr std::string_view kKindBatch = "batch";
inline constexpr std::string_view kKindChromium = "chromium";
inline constexpr std::string_view kKindUnknown = "unknown";
inline constexpr std::string_view kOperationInstall = "install";
inline constexpr std::string_view kOperationUpdate = "update";

struct KernelVersions {
  std::string revision;  // the installed revision (a batch or a Chromium version)
  std::string latest;    // the catalog's newest batch
  std::string chromium;  // the installed Chromium version
  std::string kind;
  friend bool operator==(const KernelVersions&, const KernelVersions&) = default;
};

// What is installed of a row (none: a version the catalog does not list).
KernelVersions SettingsKernelVersions(const LarkspireKernelVersion* row, bool installed);

// "install", "update" or "" (nothing offered).
std::string SettingsKernelOperation(const LarkspireKernelVersion* row, bool installed);

// The notes in the back-end language ("en" reads the English ones first),
// trimmed; the other language when that one is empty.
std::string SettingsKernelNotes(const LarkspireKernelVersion* row, std::string_view backend_language);

// The note lines: list markers and blank lines dropped.
std::vector<std::string> KernelNoteLines(std::string_view text);

// The lines without their trailing punctuation, joined by `separator`.
std::string KernelNoteSummary(std::string_view notes, std::string_view separator);

// "—", the service's size text or the archive size in MB.
std::string SettingsKernelSize(const LarkspireKernelVersion* row);

// The installed revision's (`installed`) or the row's release date as
// yyyy-mm-dd, "—" when there is none.
std::string KernelReleaseDate(const LarkspireKernelVersion* row, bool installed);

// The operating system and processor of a catalog as a label; unknown pairs
// joined with " · " ("linux · amd64").
std::string KernelPlatformName(const std::vector<std::string>& parts);

// This host's pair, for a catalog that names none.
std::vector<std::string> HostPlatform();

// Whether the query (trimmed, case ignored) is empty or occurs in the
// extension's name, description, author, version or store identifier.
bool ExtensionMatches(std::string_view query, const db::Extension& extension);

}  // namespace wrenmoor::gui::kernels
