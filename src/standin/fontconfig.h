// The per-kernel fontconfig configuration: Chromium sees only the font
// families a profile lists. A listed family is answered by an installed face
// of the same metrics where a free one exists (Liberation for Arial, Times
// New Roman and Courier New, Carlito for Calibri, Caladea for Cambria, ...),
// else by one of the installed faces of its kind (sans, serif or monospace),
// chosen by its name; every other installed family is hidden. The system's
// configuration still applies beneath it (hinting, the font folders and
// their cache).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::standin {

// The configuration's text for the listed `families` of a profile on
// `platform` (navigator.platform, which chooses the generic families'
// defaults).
std::string FontConfigText(const std::vector<std::string>& families, std::string_view platform);

}  // namespace wrenmoor::standin
