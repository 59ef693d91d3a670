#include "gui/profiles/groups_page.h"

#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/profiles/async.h"
#include "gui/profiles/custom_icon.h"
#include "locales/messages.h"
#include "services/group_service.h"
#include "services/profile_service.h"

namespace wrenmoor::gui::profiles {
namespace {

constexpr double kCardColumn = 272;  // a card's column with the gap
constexpr double kCardRow = 86;      // a card of 74 and the gap
constexpr double kGridGap = 12;

}  // namespace

// Compares the text with letter case folded and nothing more: "#6366f1" equals "#6366F1", but
// "#FFF" does not equal "#FFFFFF".
bool SameColor(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

std::vector<std::string> GroupSwatches(std::string_view color) {
  std::vector<std::string> out(kGroupColorSwatches.begin(), kGroupColorSwatches.end());
  const bool known = std::any_of(out.begin(), out.end(), [&](const std::string& s) { return SameColor(s, color); });
  // An empty colour adds no swatch. A foreign one goes in front in its own spelling, which makes
  // 16 swatches out of 15.
  if (!known && !color.empty()) out.insert(out.begin(), std::string(color));
  return out;
}

std::vector<GroupPickerSection> GroupPickerSections() {
  using P = std::vector<GroupPreset>;
  return {
      {locales::GroupsAITools(), P{{"ChatGPT", "chatgpt"},
                                   {"Claude", "claude"},
                                   {"Anthropic", "anthropic"},
                                   {"Gemini", "gemini"},
                                   {"Antigravity", "antigravity"},
                                   {"Grok", "grok"},
                                   {"Kimi", "kimi"},
                                   {"DeepSeek", "deepseek"},
                                   {"MiniMax", "minimax"},
                                   {"OpenCode", "opencode"},
                                   {"Kiro", "kiro"}}},
      {locales::GroupsAccountsAndSocial(), P{{"Facebook", "facebook"},
                                             {"Instagram", "instagram"},
                                             {"TikTok", "tiktok"},
                                             {"YouTube", "youtube"},
                                             {"X", "x"},
                                             {"Google", "google"},
                                             {"Telegram", "telegram"},
                                             {"GitHub", "github"},
                                             {"Discord", "discord"},
                                             {"WhatsApp", "whatsapp"}}},
      {locales::GroupsCrossBorderCommerce(), P{{"Amazon", "amazon"},
                                               {"Temu", "temu"},
                                               {"SHEIN", "shein"},
                                               {"Shopify", "shopify"},
                                               {"eBay", "ebay"},
                                               {"Walmart", "walmart"},
                                               {"AliExpress", "aliexpress"},
                                               {"Etsy", "etsy"},
                                               {"Shopee", "shopee"},
                                               {"Lazada", "lazada"},
                                               {"Mercado Libre", "mercadolibre"}}},
      {locales::GroupsPaymentsAndFinance(), P{{"PayPal", "paypal"},
                                              {"Stripe", "stripe"},
                                              {"Payoneer", "payoneer"},
                                              {"Wise", "wise"},
                                              {"Airwallex", "airwallex"}}},
  };
}

int GroupPickerColumns(double width) {
  // The popover's padding and border (26), the scroll area's right padding
  // (10) and a tile of 40 with the gap of 5.
  return std::clamp(static_cast<int>((width - 26 - 10 + 5) / 45), 1, 8);
}

GroupsPage::GroupsPage(PageEnv env) : env_(std::move(env)) {}

// Gives up the page's hold on alive_, so that the weak pointer UploadIcon hands to the file dialog
// can expire and a late answer returns before it touches the page.
GroupsPage::~GroupsPage() { alive_.reset(); }

void GroupsPage::Frame() {
  // A failed load sets loaded too, so an error is not retried on each frame; Invalidate is what
  // makes this condition true again.
  if (!loaded && !loading) Load();
}

void GroupsPage::Load() {
  const std::uint64_t current = ++epoch;
  loading = true;
  err.clear();
  struct Read {
    GroupsData data;
    base::Error err;
  };
  Async<Read>(
      *env_.jobs, alive_,
      [env = env_] {
        Read out;
        if (env.groups) {
          auto listed = env.groups->ListGroups();
          // If either read fails, the whole result is an error without data, so groups are never
          // applied with counts that could not be read.
          if (!listed) return Read{.data = {}, .err = listed.error()};
          out.data.groups = std::move(*listed);
        }
        if (env.profiles) {
          auto profiles = env.profiles->ListProfiles();
          if (!profiles) return Read{.data = {}, .err = profiles.error()};
          for (const auto& p : *profiles) {
            // Profiles without a group, or with an empty group id, are not counted. A group with
            // no profiles gets no entry at all, so a missing key means zero.
            if (p.group_id && !p.group_id->empty()) ++out.data.counts[*p.group_id];
          }
        }
        return out;
      },
      [this, current](Read read) { ApplyData(current, std::move(read.data), std::move(read.err)); });
}

void GroupsPage::ApplyData(std::uint64_t at, GroupsData data, base::Error failed) {
  // A stale result must not touch even loading, which may by now belong to a newer read.
  if (at != epoch) return;
  loaded = true;
  loading = false;
  // On failure the groups and counts of the last good load stay on show beside the error.
  if (failed) {
    err = env_.error_text(failed);
    return;
  }
  groups = std::move(data.groups);
  counts = std::move(data.counts);
}

// Raising the epoch drops a read in flight, and clearing both flags lets the next Frame start a
// new one. Unlike Bump, this clears loaded; the old groups stay until the new data arrives.
void GroupsPage::Invalidate() {
  ++epoch;
  loaded = false;
  loading = false;
}

// The pointers lead into groups and hold only until that vector changes, as it does when a load, a
// save or a delete is applied. A query of blanks alone matches every group.
std::vector<const db::Group*> GroupsPage::Filtered() const {
  const std::string needle = base::ToLower(base::TrimSpace(query));
  std::vector<const db::Group*> out;
  for (const auto& g : groups) {
    if (needle.empty() || base::ToLower(g.Name).find(needle) != std::string::npos) out.push_back(&g);
  }
  return out;
}

void GroupsPage::SetQuery(std::string text) {
  // Only a changed text goes back to page 1, so passing the same query on each frame does not
  // disturb the paging.
  if (text != query) page = 1;
  query = std::move(text);
}

// Rounds up: 20 groups at 6 a page give 25 / 6, so 4 pages. No groups still give 1 page, which
// keeps the clamps of the page number valid. Columns and rows must be at least 1, or this divides
// by zero.
int GroupsPage::Pages(std::size_t count) const {
  const std::size_t per = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
  return std::max<int>(1, static_cast<int>((count + per - 1) / per));
}

GroupsGrid GroupsPage::Layout(double width, double height) {
  GroupsGrid grid;
  if (width > 0 && height > 0) {
    // A row of n cards has n - 1 gaps, so one gap is added before dividing. A width of 560 gives
    // 572 / 272, so 2 columns; 259 gives 271 / 272, so 0, raised to 1.
    const int c = std::max(1, static_cast<int>((width + kGridGap) / kCardColumn));
    const int r = std::max(1, static_cast<int>((height + kGridGap) / kCardRow));
    if (c != columns || r != rows) {
      // Must be worked out before columns and rows are overwritten. Page 2 of a 3 × 4 grid starts
      // at index 12; in a 2 × 3 grid that index is on page 12 / 6 + 1 = 3.
      const int first = (page - 1) * columns * rows;
      columns = c;
      rows = r;
      page = first / (columns * rows) + 1;
      grid.again = true;
    }
  } else {
    grid.again = true;
  }
  const std::size_t count = Filtered().size();
  const std::size_t per = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
  const int pages = Pages(count);
  // The page may lie past the end after a narrower search or a delete, neither of which has to
  // correct it, so it is pulled back here.
  page = std::clamp(page, 1, pages);
  grid.columns = columns;
  grid.rows = rows;
  grid.page = page;
  grid.pages = pages;
  grid.first = std::min(count, static_cast<std::size_t>(page - 1) * per);
  grid.end = std::min(count, grid.first + per);
  return grid;
}

std::string GroupsPage::RangeText() {
  const std::size_t count = Filtered().size();
  const std::size_t per = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
  // Clamps on its own, so the footer is right even when the list shrank after the last Layout.
  // Page 3 at 6 a page of 20 groups reads 13–18 / 20, and no match reads 0–0 / 0.
  page = std::clamp(page, 1, Pages(count));
  std::size_t first = 0;
  std::size_t last = 0;
  if (count > 0) {
    first = per * static_cast<std::size_t>(page - 1) + 1;
    last = std::min(count, per * static_cast<std::size_t>(page));
  }
  return base::Sprintf("%d–%d / %d", first, last, count);
}

void GroupsPage::OpenNew() {
  GroupsForm f;
  f.group.Color = std::string(kGroupColorSwatches[0]);
  f.group.Icon = "folder";
  f.open = true;
  // Replacing the whole form also clears the old errors and picker state. The new serial makes the
  // result of an upload started for the earlier form be ignored.
  form = std::move(f);
  ++form_serial_;
}

void GroupsPage::OpenEdit(const db::Group& group) {
  GroupsForm f;
  // The form edits a copy, so the card in the list keeps its old values until a save succeeds.
  f.group = group;
  if (f.group.Color.empty()) f.group.Color = std::string(kGroupColorSwatches[0]);
  if (f.group.Icon.empty()) f.group.Icon = "folder";
  f.open = true;
  form = std::move(f);
  ++form_serial_;
}

void GroupsPage::Save() {
  // A save also waits for an upload to end, or the group would be stored without the icon being
  // prepared.
  if (!form || form->saving || form->picker.processing) return;
  db::Group copy = form->group;
  // Only the copy is trimmed; the form keeps the name as typed.
  copy.Name = std::string(base::TrimSpace(copy.Name));
  if (copy.Name.empty()) {
    form->err = locales::CommonNameRequired();
    return;
  }
  form->saving = true;
  form->err.clear();
  Bump();
  Async<base::Result<db::Group>>(
      *env_.jobs, alive_,
      [service = env_.groups, copy]() -> base::Result<db::Group> {
        if (!service) return base::Fail(base::Error());
        // An empty id means a new group, and the service's answer is kept because it is where the
        // list gets the id from. An update returns the copy that was sent.
        if (copy.ID.empty()) return service->CreateGroup(copy);
        if (auto failed = service->UpdateGroup(copy)) return base::Fail(failed);
        return copy;
      },
      [this](base::Result<db::Group> saved) {
        if (!form) return;
        form->saving = false;
        if (!saved) {
          // An error with a blank message would leave the form without any explanation, so it gets
          // the general text.
          const std::string text = base::TrimSpace(saved.error().message()).empty() ? locales::CommonFailedToSave()
                                                                                    : env_.error_text(saved.error());
          form->err = text;
          return;
        }
        // Raised a second time, to drop a read that began while the save was running and may not
        // contain the change.
        Bump();
        auto same = std::find_if(groups.begin(), groups.end(), [&](const db::Group& g) { return g.ID == saved->ID; });
        if (same == groups.end()) {
          groups.push_back(std::move(*saved));
        } else {
          *same = std::move(*saved);
        }
        // The form is hidden but not destroyed, so its fields can still be read after a save.
        form->open = false;
      });
}

void GroupsPage::ChooseIcon(std::string key) {
  if (!form || form->picker.processing) return;
  form->group.Icon = std::move(key);
  form->picker.open = false;
}

void GroupsPage::UploadIcon() {
  if (!form || form->picker.processing || !env_.open_image) return;
  form->picker.processing = true;
  form->picker.err.clear();
  const std::uint64_t serial = form_serial_;
  // The result belongs to the form that asked, closed or not, unless a New
  // or Edit replaced it meanwhile.
  auto finish = [this, serial](base::Result<std::string> icon) {
    if (!form || form_serial_ != serial) return;
    form->picker.processing = false;
    if (!icon) {
      form->picker.err = env_.error_text(icon.error());
      return;
    }
    if (icon->empty()) return;
    form->group.Icon = std::move(*icon);
    form->picker.open = false;
  };
  env_.open_image(locales::GroupsUploadIcon(),
                  [this, alive = std::weak_ptr<bool>(alive_), finish](base::Result<std::string> path) {
                    if (!alive.lock()) return;
                    if (!path || path->empty()) {
                      finish(std::move(path));
                      return;
                    }
                    Async<base::Result<std::string>>(
                        *env_.jobs, alive_, [file = *path] { return PrepareCustomIcon(file); }, finish);
                  });
}

void GroupsPage::AskDelete(const db::Group& group) {
  delete_group = group;
  delete_open = true;
}

void GroupsPage::Remove() {
  if (deleting || delete_group.ID.empty() || !env_.groups) return;
  deleting = true;
  Bump();
  // The id is copied because delete_group may be set to another group before the job ends.
  const std::string id = delete_group.ID;
  Async<base::Error>(
      *env_.jobs, alive_, [service = env_.groups, id] { return service->DeleteGroup(id); },
      [this, id](base::Error failed) {
        // The dialog closes on failure as well; the error then shows on the page, and the group
        // stays in the list.
        delete_open = false;
        deleting = false;
        if (failed) {
          err = env_.error_text(failed);
          return;
        }
        Bump();
        std::erase_if(groups, [&](const db::Group& g) { return g.ID == id; });
        counts.erase(id);
      });
}

}  // namespace wrenmoor::gui::profiles
