// Short codes of the back end and of page state shown as the text the user
// reads, in the interface language. A code is matched exactly (whole text,
// with case) against a fixed list; an unknown code, the empty one too, is
// returned as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::gui {

std::string ExtensionFilterLabel(std::string_view code);
std::string GroupIconLabel(std::string_view code);
std::string LaunchCheckLabel(std::string_view code);
std::string LaunchChangeLabel(std::string_view code);
std::string NetworkToneLabel(std::string_view code);
std::string DiagnosticLabel(std::string_view code);
std::string SubscriptionStateLabel(std::string_view code);
std::string ProxyFieldLabel(std::string_view code);
std::string ApiErrorLabel(std::string_view code);

// Each function with the codes it knows, in table order.
struct LabelFamily {
  std::string (*label)(std::string_view);
  std::vector<std::string_view> codes;
};
std::vector<LabelFamily> LabelFamilies();

}  // namespace wrenmoor::gui
