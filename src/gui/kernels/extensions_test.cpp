// The extensions page's state against the real extension service: .zip and
// .crx packages installed through the page, the filters of both tabs, the
// announcements of new extensions, deletions, the group form, the grid's
// columns and the homepages that may open.
#include "gui/kernels/extensions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/remove_at_exit.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/zip_writer.h"
#include "extension/testing/pack.h"
#include "gui/kernels/testing/fixture.h"
#include "services/extension_service.h"

namespace wrenmoor::gui::kernels {
namespace {

namespace fs = std::filesystem;
using browser::testing::WriteZip;
using browser::testing::ZipSpec;

std::string Manifest(const std::string& name, const std::string& version, int manifest_version,
                     const std::string& extra = "") {
  return R"({"manifest_version":)" + std::to_string(manifest_version) + R"(,"name":")" + name + R"(","version":")" +
         version + R"(")" + extra + "}";
}

// The service, with deletions that can be made to fail.
class RefusingBackend : public ExtensionBackend {
 public:
  using ExtensionBackend::ExtensionBackend;
  base::Error DeleteExtension(const std::string& id) override {
    if (refuse) return base::Error::New("扩展正在使用");
    return ExtensionBackend::DeleteExtension(id);
  }
  std::atomic<bool> refuse{false};
};

class ExtensionsPageTest : public testing::KernelServiceTest {
 protected:
  ExtensionsPageTest() {
    MakeService();
    extension_service_ = std::make_unique<services::ExtensionService>(*db_, data_.string(), service_.get());
    backend_ext_ = std::make_unique<RefusingBackend>(extension_service_.get());
    env_ = Env();
    env_.extensions = backend_ext_.get();
    env_.open_file = [this](const OpenFileDialog& dialog) {
      dialogs_.push_back(dialog);
      return next_choice_;
    };
    env_.open_url = [this](const std::string& url) { opened_.push_back(url); };
    page_ = std::make_unique<ExtensionsPage>(&env_);
  }
  ~ExtensionsPageTest() override {
    page_.reset();
    loop_.JoinAll();
    loop_.Drain();
  }

  // A .zip package in the temporary folder.
  fs::path Package(const std::string& file, const std::string& manifest) {
    const fs::path path = fs::path(tmp_.path()) / file;
    std::ofstream(path, std::ios::binary) << WriteZip({ZipSpec::File("manifest.json", manifest)});
    return path;
  }
  db::Extension Installed(const fs::path& package) {
    auto made = extension_service_->InstallExtension(package.string());
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made.value_or(db::Extension{});
  }
  void Loaded() {
    page_->Load();
    ASSERT_TRUE(loop_.RunUntil([&] { return !page_->loading; }));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : page_->VisibleExtensions()) out.push_back(e.name);
    return out;
  }

  std::unique_ptr<services::ExtensionService> extension_service_;
  std::unique_ptr<RefusingBackend> backend_ext_;
  PageEnv env_;
  std::unique_ptr<ExtensionsPage> page_;
  std::vector<OpenFileDialog> dialogs_;
  FileChoice next_choice_;
  std::vector<std::string> opened_;
};

TEST_F(ExtensionsPageTest, LocalInstallsAnnounceEachNewExtensionOnce) {
  EXPECT_EQ(page_->Count(), -1);  // starts the first load
  ASSERT_TRUE(loop_.RunUntil([&] { return page_->loaded; }));
  EXPECT_EQ(page_->Count(), 0);

  // A cancelled dialog installs nothing and toasts nothing.
  next_choice_ = {.cancelled = true};
  page_->Install();
  EXPECT_FALSE(page_->installing);
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].title, "Install Extension");
  EXPECT_EQ(dialogs_[0].extensions, (std::vector<std::string>{"crx", "zip"}));
  EXPECT_TRUE(toasts_.empty());

  next_choice_ = {.path = Package("reader.zip", Manifest("Dark Reader", "4.9.1", 3)).string()};
  page_->Install();
  EXPECT_TRUE(page_->installing);
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->installing && !page_->loading; }));
  EXPECT_EQ(toasts_, std::vector<std::string>{"success: Installed Dark Reader"});
  EXPECT_EQ(Names(), std::vector<std::string>{"Dark Reader"});

  // The same name and version again: the service's refusal, no reload.
  page_->Install();
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->installing; }));
  ASSERT_EQ(toasts_.size(), 2u);
  EXPECT_EQ(toasts_[1].rfind("error: ", 0), 0u) << toasts_[1];

  // Two installs elsewhere (the store window): one toast each.
  toasts_.clear();
  Installed(Package("a.zip", Manifest("Alpha", "1.0", 3)));
  Installed(Package("b.zip", Manifest("Beta", "1.0", 2)));
  page_->InstalledEvent();
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->loading; }));
  EXPECT_EQ(toasts_, (std::vector<std::string>{"success: Installed Alpha", "success: Installed Beta"}));

  // With nothing loaded yet, one toast names the newest.
  toasts_.clear();
  ExtensionsPage fresh(&env_);
  fresh.InstalledEvent();
  ASSERT_TRUE(loop_.RunUntil([&] { return !fresh.loading; }));
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(fresh.extensions.size(), 3u);
}

// One real CRX3 for the whole binary: chromium packs it once.
const base::Result<fs::path>& PackedStorePick() {
  static base::testing::TempDir* dir = [] {
    auto* made = new base::testing::TempDir("wrenmoor-packed");
    base::testing::RemoveAtExit(made->path());
    return made;
  }();
  static const base::Result<fs::path> crx = [] {
    const fs::path source = fs::path(dir->path()) / "Store Pick";
    fs::create_directories(source);
    std::ofstream(source / "manifest.json") << Manifest("Store Pick", "1.2.3", 3);
    return extension::testing::PackWithChromium(source, fs::path(dir->path()) / "work");
  }();
  return crx;
}

TEST_F(ExtensionsPageTest, AStorePackageInstallsFromTheDialogToo) {
  const auto& crx = PackedStorePick();
  ASSERT_TRUE(crx.has_value()) << crx.error().message();
  next_choice_ = {.path = crx->string()};
  Loaded();
  page_->Install();
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->installing && !page_->loading; }));
  EXPECT_EQ(toasts_, std::vector<std::string>{"success: Installed Store Pick"});
  EXPECT_EQ(Names(), std::vector<std::string>{"Store Pick"});
}

TEST_F(ExtensionsPageTest, FiltersOfBothTabs) {
  const db::Extension reader =
      Installed(Package("r.zip", Manifest("Dark Reader", "4.9", 3, R"(,"description":"Night")")));
  const db::Extension old = Installed(Package("o.zip", Manifest("Old Tool", "1.0", 2)));
  const db::Extension plain = Installed(Package("p.zip", Manifest("Plain", "2.0", 3, R"(,"author":"Reader Inc")")));
  auto group = extension_service_->CreateExtensionGroup("Work", "larkspire");
  ASSERT_TRUE(group.has_value()) << group.error().message();
  ASSERT_FALSE(extension_service_->AddExtensionToGroup(group->id, old.id));
  ASSERT_TRUE(extension_service_->CreateExtensionGroup("Empty", "larkspire").has_value());
  Loaded();

  EXPECT_EQ(Names(), (std::vector<std::string>{"Dark Reader", "Old Tool", "Plain"}));
  page_->search = "reader";
  EXPECT_EQ(Names(), (std::vector<std::string>{"Dark Reader", "Plain"}));
  page_->search = "   ";
  EXPECT_EQ(Names().size(), 3u);
  EXPECT_TRUE(page_->Filtered());
  page_->search.clear();
  EXPECT_FALSE(page_->Filtered());
  page_->manifest = "2";
  EXPECT_EQ(Names(), std::vector<std::string>{"Old Tool"});
  page_->manifest = "all";
  page_->source = "local_file";
  EXPECT_EQ(Names().size(), 3u);
  page_->source = "chrome_web_store";
  EXPECT_TRUE(Names().empty());
  page_->source = "all";
  page_->membership = "grouped";
  EXPECT_EQ(Names(), std::vector<std::string>{"Old Tool"});
  page_->membership = "ungrouped";
  EXPECT_EQ(Names(), (std::vector<std::string>{"Dark Reader", "Plain"}));
  EXPECT_EQ(page_->GroupsOf(old.id), std::vector<std::string>{"Work"});

  // Groups: the tab's change clears the search and keeps the filters,
  // which no longer count.
  page_->search = "tool";
  page_->SetTab(1);
  EXPECT_EQ(page_->search, "");
  EXPECT_EQ(page_->membership, "ungrouped");
  EXPECT_FALSE(page_->Filtered());
  auto group_names = [&] {
    std::vector<std::string> out;
    for (const auto& g : page_->VisibleGroups()) out.push_back(g.name);
    return out;
  };
  EXPECT_EQ(group_names(), (std::vector<std::string>{"Empty", "Work"}));
  page_->search = "old";  // a member's name
  EXPECT_EQ(group_names(), std::vector<std::string>{"Work"});
  page_->group_contents = "empty";
  EXPECT_TRUE(group_names().empty());
  page_->search.clear();
  EXPECT_EQ(group_names(), std::vector<std::string>{"Empty"});
  EXPECT_TRUE(page_->Filtered());
  page_->Reset();
  EXPECT_FALSE(page_->Filtered());
  EXPECT_EQ(page_->membership, "all");
  (void)reader;
  (void)plain;
}

TEST_F(ExtensionsPageTest, DeletesAndTheGroupForm) {
  const db::Extension a = Installed(Package("a.zip", Manifest("Alpha", "1.0", 3)));
  const db::Extension b = Installed(Package("b.zip", Manifest("Beta", "1.0", 3, R"(,"description":"tabs")")));
  Loaded();

  page_->OpenNewGroup();
  ASSERT_TRUE(page_->form);
  EXPECT_EQ(page_->form->Title(), "New Group");
  page_->form->SetName("   ");
  EXPECT_FALSE(page_->CanSave());
  page_->SaveForm();
  EXPECT_FALSE(page_->form->saving);
  page_->form->search = "nothing";
  EXPECT_TRUE(page_->FormChoices().empty());
  EXPECT_TRUE(page_->FormSelectState().disabled);
  page_->form->search = "";
  page_->ToggleChoice(a.id);
  SelectFilteredState state = page_->FormSelectState();
  EXPECT_TRUE(state.mixed);
  EXPECT_FALSE(state.checked);
  page_->form->search = "tabs";
  page_->SetFormSelectFiltered(true);  // keeps Alpha, outside the matches
  page_->form->search = "";
  EXPECT_TRUE(page_->FormSelectState().checked);
  page_->form->selected.insert("gone");  // counted, never sent
  page_->form->SetName("  Work  ");
  page_->SaveForm();
  EXPECT_TRUE(page_->form->saving);
  page_->CloseForm();
  EXPECT_TRUE(page_->form->open);
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->form->saving && !page_->loading; }));
  EXPECT_EQ(page_->form->err, "");
  EXPECT_FALSE(page_->form->open);
  ASSERT_EQ(page_->groups.size(), 1u);
  EXPECT_EQ(page_->groups[0].name, "Work");
  EXPECT_EQ(page_->groups[0].extensions.size(), 2u);

  page_->OpenGroup(page_->groups[0]);
  EXPECT_EQ(page_->form->Title(), "Edit group");
  EXPECT_EQ(page_->form->selected, (std::set<std::string>{a.id, b.id}));

  // Deletes: an extension, then the group.
  toasts_.clear();
  page_->AskDelete(a);
  EXPECT_EQ(page_->DeleteTitle(), "Delete Extension?");
  page_->Remove();
  page_->CloseDelete();
  EXPECT_TRUE(page_->delete_open);  // kept open while deleting
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->deleting && !page_->loading; }));
  EXPECT_FALSE(page_->delete_open);
  EXPECT_EQ(Names(), std::vector<std::string>{"Beta"});
  page_->AskDeleteGroup(page_->groups[0]);
  EXPECT_EQ(page_->DeleteBody(),
            "Work · This removes the group and its environment assignments. Installed extensions are kept.");
  page_->Remove();
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->deleting && !page_->loading; }));
  EXPECT_TRUE(page_->groups.empty());
  EXPECT_EQ(toasts_, (std::vector<std::string>{"success: Extension removed", "success: Extension group deleted"}));

  // A failed delete keeps the dialog and its target.
  backend_ext_->refuse = true;
  page_->AskDelete(b);
  page_->Remove();
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->deleting; }));
  EXPECT_TRUE(page_->delete_open);
  EXPECT_EQ(page_->delete_id, b.id);
  EXPECT_EQ(toasts_.back(), "error: 扩展正在使用");
}

TEST(ExtensionRulesTest, NameLimitColumnsAndHomepages) {
  EXPECT_EQ(LimitGroupName(std::string(170, 'a')), std::string(160, 'a'));
  const std::string emoji = "😀";  // two UTF-16 units
  EXPECT_EQ(LimitGroupName(std::string(159, 'a') + emoji), std::string(159, 'a'));
  EXPECT_EQ(LimitGroupName(std::string(158, 'a') + emoji + "b"), std::string(158, 'a') + emoji);
  EXPECT_EQ(LimitGroupName("名字"), "名字");

  struct Columns {
    double width;
    int columns;
  } grid[] = {{0, 1}, {625, 1}, {626, 2}, {929, 2}, {930, 3}, {1234, 4}};
  for (const auto& c : grid) EXPECT_EQ(ExtensionGridColumns(c.width), c.columns) << c.width;

  for (const char* url : {"https://example.com/x", "HTTP://example.com", " http://a.b "}) {
    EXPECT_TRUE(HomepageOpenable(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "http://", "https:///x", "ftp://a", "",
                          "chrome://settings", "example.com"}) {
    EXPECT_FALSE(HomepageOpenable(url)) << url;
  }
}

TEST_F(ExtensionsPageTest, OnlyWebHomepagesOpen) {
  db::Extension ext{.id = "x", .name = "X", .homepage_url = "file:///etc/passwd"};
  page_->OpenHomepage(ext);
  EXPECT_TRUE(opened_.empty());
  ext.homepage_url = "https://example.com/x";
  page_->OpenHomepage(ext);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/x"});
}

}  // namespace
}  // namespace wrenmoor::gui::kernels
