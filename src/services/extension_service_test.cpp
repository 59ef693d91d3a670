#include "services/extension_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <any>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "appevents/events.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/testing/remove_at_exit.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/zip_writer.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/extensions.h"
#include "db/profiles.h"
#include "extension/testing/pack.h"
#include "proxy/testing/http_server.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using proxy::testing::Reply;
using proxy::testing::Request;
using testing::FakeRuntime;

constexpr std::string_view kStoreID = "abcdefghijklmnopabcdefghijklmnop";

void Put(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One real CRX3 for the whole suite: chromium packs it once.
class PackedExtension {
 public:
  static const std::string& Bytes() {
    static PackedExtension* packed = new PackedExtension;
    return packed->bytes_;
  }

 private:
  PackedExtension() {
    base::testing::RemoveAtExit(dir_.path());
    const fs::path source = dir_ / "Store Pick";
    Put(source / "manifest.json", R"({"manifest_version":3,"name":"Store Pick","version":"1.2.3"})");
    auto crx = extension::testing::PackWithChromium(source, dir_ / "work");
    if (crx.has_value()) bytes_ = Slurp(*crx);
  }
  base::testing::TempDir dir_{"wrenmoor-packed"};
  std::string bytes_;
};

class ExtensionServiceTest : public ::testing::Test {
 protected:
  ExtensionServiceTest() {
    auto opened = db::DB::Open(data_);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    browser_ = std::make_unique<BrowserService>(*db_, data_, BrowserService::Options{.runtime = runtime_});
    fs::create_directories(temp_);
    service_ = NewService(browser_.get());
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any& payload) {
      if (name != appevents::kExtensionsInstalled) return;
      std::lock_guard lock(mu_);
      installed_events_.push_back(std::any_cast<db::Extension>(payload));
    });
  }
  ~ExtensionServiceTest() override {
    // Downloads go direct even when the environment names a proxy.
    EXPECT_EQ(proxy_trap_.Connections(), 0u) << "the proxy was used";
    unsubscribe_();
    service_.reset();
    browser_.reset();
    (void)db_->Close();
  }

  std::unique_ptr<ExtensionService> NewService(BrowserService* browser) {
    return std::make_unique<ExtensionService>(
        *db_, data_, browser, ExtensionServiceOptions{.crx_endpoint = crx_endpoint_, .temp_dir = temp_});
  }
  std::string Profile(const std::string& name) {
    db::Profile p;
    p.name = name;
    p.kernel_family = "larkspire";
    auto err = db::Profiles(*db_).CreateProfile(p);
    EXPECT_TRUE(err.ok()) << err.message();
    return p.id;
  }
  // A stored extension with a directory of its own under data/extensions.
  db::Extension Stored(const std::string& name, const std::string& type = "larkspire") {
    db::Extension e;
    e.name = name;
    e.version = "1.0";
    e.browser_type = type;
    e.path = (fs::path(data_) / "extensions" / (name + "_" + base::RandomHex(4))).string();
    Put(fs::path(e.path) / "manifest.json", "{}");
    auto err = db::Extensions(*db_).CreateExtension(e);
    EXPECT_TRUE(err.ok()) << err.message();
    return e;
  }
  std::int64_t Count(const std::string& sql) {
    auto n = db_->QueryInt64(sql);
    return n.has_value() ? n->value_or(-1) : -1;
  }
  std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp_)) names.push_back(e.path().filename().string());
    return names;
  }

  base::testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  fs::path temp_ = dir_ / "tmp";
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::unique_ptr<BrowserService> browser_;
  proxy::testing::EnvironmentProxyTrap proxy_trap_{{"https_proxy", "http_proxy"}};
  // Nothing listens there: only the download tests serve packages.
  std::string crx_endpoint_ = proxy::testing::ClosedLoopbackURL("/service/update2/crx");
  std::unique_ptr<ExtensionService> service_;
  std::mutex mu_;
  std::vector<db::Extension> installed_events_;
  std::function<void()> unsubscribe_;
};

// The store's CRX endpoint on a loopback server.
class ExtensionDownloadTest : public ExtensionServiceTest {
 protected:
  ExtensionDownloadTest() {
    server_.Handle("/service/update2/crx", [this](const Request& request) {
      std::lock_guard lock(mu_);
      ++downloads_;
      last_ = request;
      return answer_;
    });
    server_.Handle("/package.crx", [this](const Request&) {
      std::lock_guard lock(mu_);
      return Reply{.body = package_};
    });
    crx_endpoint_ = server_.Url("/service/update2/crx");
    service_ = NewService(browser_.get());
  }

  void Answer(Reply reply) {
    std::lock_guard lock(mu_);
    answer_ = std::move(reply);
  }
  void ServePackage(std::string bytes) {
    std::lock_guard lock(mu_);
    package_ = std::move(bytes);
    answer_ = Reply{.status = 302, .headers = {{"Location", server_.Url("/package.crx")}}};
  }
  int Downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }

  proxy::testing::TestHttpServer server_;
  Reply answer_{.status = 404};
  std::string package_;
  int downloads_ = 0;
  Request last_;
};

TEST(ChromeExtensionID, Normalisation) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  } cases[] = {
      {std::string(kStoreID), std::string(kStoreID)},
      {"  ABCDEFGHIJKLMNOPabcdefghijklmnop\t", std::string(kStoreID)},
      {std::string(31, 'a'), std::nullopt},
      {std::string(33, 'a'), std::nullopt},
      {std::string(31, 'a') + "q", std::nullopt},
      {std::string(31, 'a') + "1", std::nullopt},
      {std::string(30, 'a') + "é", std::nullopt},  // 32 bytes, one of them not ASCII
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeChromeExtensionID(c.input), c.want) << c.input;
}

TEST_F(ExtensionServiceTest, InvalidStoreIDsAreRefusedAsPassed) {
  for (const std::string& id : {std::string(31, 'a'), std::string(33, 'b'), " " + std::string(31, 'c') + "q"}) {
    auto installed = service_->InstallChromeExtensionByID(id);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message(), "invalid chrome extension id: " + id);
    auto state = service_->GetChromeExtensionInstallState(id);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().message(), "invalid chrome extension id: " + id);
  }
}

TEST_F(ExtensionServiceTest, DownloadURL) {
  EXPECT_EQ(service_->ChromeExtensionDownloadURL(kStoreID),
            crx_endpoint_ + "?acceptformat=crx2%2Ccrx3&prodversion=140.0.0.0&response=redirect&x=id%3D" +
                std::string(kStoreID) + "%26installsource%3Dondemand%26uc");
  ExtensionService defaults(*db_, data_, nullptr);
  EXPECT_TRUE(defaults.ChromeExtensionDownloadURL(kStoreID).starts_with(
      "https://clients2.google.com/service/update2/crx?acceptformat="));
}

TEST_F(ExtensionDownloadTest, StoreInstall) {
  const std::string& crx = PackedExtension::Bytes();
  ASSERT_FALSE(crx.empty()) << "chromium could not pack the extension";
  ServePackage(crx);
  auto installed = service_->InstallChromeExtensionByID("  " + base::ToUpper(kStoreID) + " ");
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(installed->name, "Store Pick");
  EXPECT_EQ(installed->version, "1.2.3");
  EXPECT_EQ(installed->install_source, "chrome_web_store");
  EXPECT_EQ(installed->source_id, kStoreID);
  EXPECT_EQ(installed->browser_type, "larkspire");
  EXPECT_EQ(installed->path, (fs::path(data_) / "extensions" / "Store_Pick_1.2.3").string());
  EXPECT_TRUE(fs::exists(fs::path(installed->path) / "manifest.json"));
  EXPECT_TRUE(TempEntries().empty());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(last_.Header("User-Agent"), "Wrenmoor/1.0");
    const std::string url = service_->ChromeExtensionDownloadURL(kStoreID);
    EXPECT_EQ(last_.query, url.substr(url.find('?') + 1));
    ASSERT_EQ(installed_events_.size(), 1u);
    EXPECT_EQ(installed_events_[0].id, installed->id);
  }

  auto state = service_->GetChromeExtensionInstallState(base::ToUpper(kStoreID));
  ASSERT_TRUE(state.has_value()) << state.error().message();
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((*state)->id, installed->id);
  auto absent = service_->GetChromeExtensionInstallState(std::string(32, 'p'));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // The second install is refused before anything is downloaded.
  auto again = service_->InstallChromeExtensionByID(kStoreID);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "extension is already installed: Store Pick");
  EXPECT_EQ(Downloads(), 1);
}

TEST_F(ExtensionDownloadTest, StoreAnswersThatInstallNothing) {
  constexpr std::int64_t kLimit = kMaxChromeExtensionPackageBytes;
  const std::string refused_endpoint = proxy::testing::ClosedLoopbackURL("/service/update2/crx");
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // the message, or its start when it ends with "..."
  } cases[] = {
      {"no package", Reply{.status = 204}, "chrome web store did not provide a package for this extension"},
      {"not found", Reply{.status = 404, .body = "nothing"}, "download chrome extension: HTTP 404"},
      {"server error", Reply{.status = 503}, "download chrome extension: HTTP 503"},
      {"empty package", Reply{.status = 200}, "chrome web store returned an empty extension package"},
      {"exactly 200 MiB is read and handed to the installer", Reply{.generated_bytes = kLimit},
       "install extension: ..."},
      {"one byte more", Reply{.generated_bytes = kLimit + 1}, "chrome extension package exceeds 200 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.reply);
    auto installed = service_->InstallChromeExtensionByID(kStoreID);
    ASSERT_FALSE(installed.has_value());
    const std::string message = installed.error().message();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.want.substr(0, c.want.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.want);
    }
    EXPECT_TRUE(TempEntries().empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 0);
  }

  ExtensionService unreachable(*db_, data_, nullptr,
                               ExtensionServiceOptions{.crx_endpoint = refused_endpoint, .temp_dir = temp_});
  auto installed = unreachable.InstallChromeExtensionByID(kStoreID);
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().message().starts_with("download chrome extension: ")) << installed.error().message();
  EXPECT_TRUE(installed_events_.empty());
}

TEST_F(ExtensionDownloadTest, ThePackageIsPrivateWhileItArrivesAndGoneAfterACutTransfer) {
  // Half the declared body, then the server holds the connection.
  Answer(Reply{.body = std::string(4096, 'x'), .stall = true, .declared_length = 8192});
  std::promise<std::string> result;
  std::thread install([&] {
    auto installed = service_->InstallChromeExtensionByID(kStoreID);
    result.set_value(installed.has_value() ? "installed" : installed.error().message());
  });
  std::vector<std::string> entries;
  for (int i = 0; i < 2000 && entries.empty(); ++i) {
    entries = TempEntries();
    if (entries.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(entries.size(), 1u);
  const std::string& name = entries[0];
  EXPECT_TRUE(name.starts_with("wrenmoor-chrome-extension-") && name.ends_with(".crx")) << name;
  EXPECT_EQ(name.size(), std::string("wrenmoor-chrome-extension-XXXXXX.crx").size());
  struct stat st {};
  ASSERT_EQ(::lstat((temp_ / name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server_.Stop();
  install.join();
  EXPECT_TRUE(result.get_future().get().starts_with("download chrome extension: "));
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(ExtensionServiceTest, LocalInstallOfANameAndVersionAlreadyStored) {
  const std::string& crx = PackedExtension::Bytes();
  ASSERT_FALSE(crx.empty()) << "chromium could not pack the extension";
  const fs::path package = fs::path(dir_.path()) / "pick.crx";
  Put(package, crx);
  auto first = service_->InstallExtension(package.string());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->install_source, "local_file");
  EXPECT_EQ(first->source_id, "");
  EXPECT_TRUE(installed_events_.empty());  // only store installs are announced

  // The directory went away; the record stays: the new copy is removed again.
  fs::remove_all(first->path);
  auto second = service_->InstallExtension(package.string());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "extension \"Store Pick\" v1.2.3 is already installed");
  EXPECT_FALSE(fs::exists(first->path));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 1);

  auto unsupported = service_->InstallExtension(dir_ / "pick.tar");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_TRUE(unsupported.error().message().starts_with("install extension: ")) << unsupported.error().message();
}

// A package of about 1 MB whose one file inflates to 1 GiB is refused on
// its declared sizes: nothing lands in the data directory and nothing is
// stored. A small package of zeros, far below the allowance, still installs.
TEST_F(ExtensionServiceTest, APackageThatInflatesAThousandfoldIsRefusedBeforeItIsWritten) {
  using browser::testing::DeflatedZerosFile;
  const auto manifest = browser::testing::ZipSpec::File("manifest.json", R"({"name":"Model","version":"1"})");
  const std::string bomb =
      browser::testing::WriteZip({manifest, DeflatedZerosFile("model.bin", std::uint64_t{1} << 30)});
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  const fs::path package = dir_ / "model.zip";
  Put(package, bomb);
  auto refused = service_->InstallExtension(package.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            base::Sprintf("install extension: open zip: extension archive of %d bytes unpacks to %d bytes, more than "
                          "100 times its size",
                          bomb.size(), (std::uint64_t{1} << 30) + manifest.data.size()));
  const fs::path extensions = fs::path(data_) / "extensions";
  if (fs::exists(extensions)) {
    EXPECT_TRUE(fs::is_empty(extensions));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 0);

  Put(package, browser::testing::WriteZip({manifest, DeflatedZerosFile("model.bin", std::uint64_t{16} << 20)}));
  auto installed = service_->InstallExtension(package.string());
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(fs::file_size(fs::path(installed->path) / "model.bin"), std::uint64_t{16} << 20);
}

TEST_F(ExtensionServiceTest, DeleteWaitsForTheProfilesThatUseIt) {
  const db::Extension direct = Stored("Direct"), grouped = Stored("Grouped"), unused = Stored("Unused");
  const std::string a = Profile("a"), b = Profile("b");
  ASSERT_TRUE(service_->AssignExtension(a, direct.id).ok());
  auto group = service_->SaveExtensionGroup(db::ExtensionGroup{.name = "set", .extensions = {grouped}});
  ASSERT_TRUE(group.has_value()) << group.error().message();
  ASSERT_TRUE(service_->SetProfileExtensionGroup(b, group->id).ok());

  runtime_->Run(a);
  runtime_->Run(b);
  for (const auto* e : {&direct, &grouped}) {
    EXPECT_TRUE(service_->DeleteExtension(e->id) == ErrProfileRunning) << e->name;
    EXPECT_TRUE(fs::exists(e->path));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 3);
  EXPECT_TRUE(service_->DeleteExtension(unused.id).ok());
  EXPECT_FALSE(fs::exists(unused.path));

  (void)runtime_->Stop(a);
  (void)runtime_->Stop(b);
  for (const auto* e : {&direct, &grouped}) {
    EXPECT_TRUE(service_->DeleteExtension(e->id).ok()) << e->name;
    EXPECT_FALSE(fs::exists(e->path));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profile_extensions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_group_members"), 0);

  EXPECT_TRUE(service_->DeleteExtension("no-such-extension").ok());
  // A recorded directory that is already gone does not fail the deletion.
  const db::Extension gone = Stored("Gone");
  fs::remove_all(gone.path);
  EXPECT_TRUE(service_->DeleteExtension(gone.id).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 0);
}

TEST_F(ExtensionServiceTest, OnlyADirectoryDirectlyInsideTheExtensionsFolderIsRemoved) {
  const fs::path outside = dir_ / "precious";
  Put(outside / "keep.txt", "mine");
  const fs::path extensions = fs::path(data_) / "extensions";
  fs::create_directories(extensions / "nested" / "deeper");
  fs::create_directory_symlink(outside, extensions / "link");
  Put(extensions / "plain-file", "x");
  struct Case {
    std::string name;
    std::string path;
    fs::path kept;  // still there afterwards
  } cases[] = {
      {"outside the data directory", outside.string(), outside / "keep.txt"},
      {"the extensions folder itself", extensions.string(), extensions / "plain-file"},
      {"the data directory", data_, extensions / "plain-file"},
      {"two levels down", (extensions / "nested" / "deeper").string(), extensions / "nested" / "deeper"},
      {"climbing out with ..", (extensions / ".." / ".." / "precious").string(), outside / "keep.txt"},
      {"a link to a directory elsewhere", (extensions / "link").string(), outside / "keep.txt"},
      {"a file", (extensions / "plain-file").string(), extensions / "plain-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Extension e{.name = "Row " + c.name, .version = "1", .path = c.path, .browser_type = "larkspire"};
    ASSERT_TRUE(db::Extensions(*db_).CreateExtension(e).ok());
    EXPECT_TRUE(service_->DeleteExtension(e.id).ok());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 0);  // the row goes all the same
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.kept)));
  }
  EXPECT_EQ(Slurp(outside / "keep.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(extensions / "link"));

  // The folder itself a link: nothing beneath it is touched.
  const fs::path moved = dir_ / "moved-extensions";
  fs::rename(extensions, moved);
  fs::create_directory_symlink(moved, extensions);
  EXPECT_FALSE(RemoveExtensionDir(data_, (extensions / "nested").string()).ok());
  EXPECT_TRUE(fs::exists(moved / "nested"));
}

TEST_F(ExtensionServiceTest, DeleteByName) {
  const db::Extension one = Stored("Twin"), two = Stored("Twin"), other = Stored("twin");
  auto none = service_->DeleteExtensionsByName("TWIN");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  auto deleted = service_->DeleteExtensionsByName("Twin");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 2);
  EXPECT_FALSE(fs::exists(one.path));
  EXPECT_FALSE(fs::exists(two.path));
  EXPECT_TRUE(fs::exists(other.path));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 1);
}

TEST_F(ExtensionServiceTest, ExtensionGroups) {
  const db::Extension own = Stored("Own"), chromium = Stored("Chromium typed", "chromium");
  // A new group without members.
  auto empty = service_->SaveExtensionGroup(db::ExtensionGroup{.name = "  empty  "});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->name, "empty");
  EXPECT_EQ(empty->browser_type, "larkspire");
  EXPECT_TRUE(empty->extensions.empty());
  // A member given twice is stored once.
  auto twice = service_->SaveExtensionGroup(db::ExtensionGroup{.name = "twice", .extensions = {own, own, chromium}});
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  ASSERT_EQ(twice->extensions.size(), 2u);
  // A member that names no extension writes nothing.
  const std::int64_t groups = Count("SELECT COUNT(*) FROM extension_groups");
  auto missing = service_->SaveExtensionGroup(
      db::ExtensionGroup{.name = "missing", .extensions = {db::Extension{.id = "no-such-extension"}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error() == db::ErrNotFound) << missing.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_groups"), groups);
  EXPECT_EQ(service_->SaveExtensionGroup(db::ExtensionGroup{.name = " "}).error().message(), "扩展分组名称不能为空");

  // Listing: "both" reads as "larkspire", a member keeps its own type, other types are hidden.
  ASSERT_TRUE(db_->Exec("UPDATE extension_groups SET browser_type = 'both' WHERE id = ?", twice->id).ok());
  ASSERT_TRUE(db_->Exec("UPDATE extension_groups SET browser_type = 'firefox' WHERE id = ?", empty->id).ok());
  auto listed = service_->ListExtensionGroups();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].browser_type, "larkspire");
  ASSERT_EQ((*listed)[0].extensions.size(), 2u);
  EXPECT_EQ((*listed)[0].extensions[0].browser_type, "chromium");
  EXPECT_TRUE(service_->AddExtensionToGroup(empty->id, own.id) == db::ErrUnsupportedBrowserType);
  EXPECT_EQ(service_->AddExtensionToGroup("no-such-group", own.id).message(), "sql: no rows in result set");

  auto created = service_->CreateExtensionGroup("made", "both");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->browser_type, "larkspire");
  EXPECT_TRUE(service_->CreateExtensionGroup("made", "firefox").error() == db::ErrUnsupportedBrowserType);
  EXPECT_TRUE(service_->AddExtensionToGroup(created->id, own.id).ok());
  EXPECT_TRUE(service_->AddExtensionToGroup(created->id, own.id).ok());
  EXPECT_TRUE(service_->RemoveExtensionFromGroup(created->id, chromium.id).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_group_members WHERE group_id = '" + created->id + "'"), 1);
  EXPECT_TRUE(service_->UpdateExtensionGroup(created->id, " renamed ").ok());
  EXPECT_EQ(*db_->QueryText("SELECT name FROM extension_groups WHERE id = ?", created->id), " renamed ");
}

TEST_F(ExtensionServiceTest, DeletingAGroupClearsItsProfiles) {
  const db::Extension own = Stored("Own");
  auto group = service_->SaveExtensionGroup(db::ExtensionGroup{.name = "set", .extensions = {own}});
  ASSERT_TRUE(group.has_value());
  const std::string a = Profile("a"), b = Profile("b");
  for (const auto& id : {a, b}) ASSERT_TRUE(service_->SetProfileExtensionGroup(id, group->id).ok());

  // A browser outside the runtime holding one member's directory.
  auto kernel = browser::testing::SharedStandInKernel();
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
  const fs::path profile_dir = fs::path(data_) / "profiles" / b;
  fs::create_directories(profile_dir);
  {
    browser::testing::KernelProcess chromium;
    std::vector<std::string> switches = browser::testing::ChromiumHeadlessSwitches();
    switches.insert(switches.begin(), {"--disable-background-networking", "--disable-sync"});
    std::string error;
    ASSERT_TRUE(chromium.Start(kernel->executable, profile_dir, switches, &error)) << error;
    EXPECT_TRUE(service_->DeleteExtensionGroup(group->id) == ErrProfileRunning);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles WHERE extension_group_id IS NOT NULL"), 2);
    chromium.Stop();
  }
  fs::remove_all(profile_dir);
  EXPECT_TRUE(service_->DeleteExtensionGroup(group->id).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles WHERE extension_group_id IS NOT NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_group_members"), 0);
  EXPECT_TRUE(service_->DeleteExtensionGroup("no-such-group").ok());
}

TEST_F(ExtensionServiceTest, AGroupWhoseProfilesMoveIsRetried) {
  auto group = service_->SaveExtensionGroup(db::ExtensionGroup{.name = "set"});
  ASSERT_TRUE(group.has_value());
  const std::string a = Profile("a"), b = Profile("b"), c = Profile("c");
  const std::string joining[] = {a, b, c};
  std::vector<int> attempts;
  service_->SetBeforeLockHook([&](int attempt) {
    attempts.push_back(attempt);
    if (attempt == 1) {
      ASSERT_TRUE(db_->Exec("UPDATE profiles SET extension_group_id = ? WHERE id = ?", group->id, a).ok());
    }
  });
  EXPECT_TRUE(service_->RemoveExtensionFromGroup(group->id, "x").ok());
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));

  service_->SetBeforeLockHook([&](int attempt) {
    ASSERT_TRUE(
        db_->Exec("UPDATE profiles SET extension_group_id = ? WHERE id = ?", group->id, joining[attempt - 1]).ok());
    if (attempt == 1) {
      ASSERT_TRUE(db_->Exec("UPDATE profiles SET extension_group_id = NULL WHERE id = ?", a).ok());
    }
  });
  EXPECT_EQ(service_->DeleteExtensionGroup(group->id).message(), "分组的环境归属持续变化，请重试");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_groups"), 1);
}

TEST_F(ExtensionServiceTest, AProfilesOwnExtensions) {
  const db::Extension own = Stored("Own"), other = Stored("Other type");
  ASSERT_TRUE(db_->Exec("UPDATE extensions SET browser_type = 'firefox' WHERE id = ?", other.id).ok());
  const std::string a = Profile("a");
  EXPECT_TRUE(service_->AssignExtension(a, own.id).ok());
  EXPECT_TRUE(service_->AssignExtension(a, own.id).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profile_extensions"), 1);
  EXPECT_TRUE(service_->AssignExtension(a, other.id) == db::ErrUnsupportedBrowserType);
  EXPECT_EQ(service_->AssignExtension(a, "no-such-extension").message(), "sql: no rows in result set");
  EXPECT_TRUE(service_->AssignExtension("no-such-profile", own.id) == db::ErrNotFound);
  ASSERT_TRUE(db_->Exec("INSERT INTO profile_extensions (profile_id, extension_id) VALUES (?, ?)", a, other.id).ok());
  auto listed = service_->GetProfileExtensions(a);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);  // the unusable type is left out
  EXPECT_EQ((*listed)[0].id, own.id);
  auto all = service_->ListExtensions();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 1u);

  EXPECT_TRUE(service_->RemoveExtension(a, own.id).ok());
  EXPECT_TRUE(service_->RemoveExtension(a, own.id).ok());
  EXPECT_TRUE(service_->RemoveExtension("no-such-profile", own.id) == db::ErrNotFound);

  EXPECT_TRUE(service_->SetProfileExtensionGroup("no-such-profile", "whatever").ok());
  auto group = service_->SaveExtensionGroup(db::ExtensionGroup{.name = "set"});
  ASSERT_TRUE(group.has_value());
  EXPECT_TRUE(service_->SetProfileExtensionGroup(a, group->id).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles WHERE extension_group_id IS NOT NULL"), 1);
  EXPECT_TRUE(service_->SetProfileExtensionGroup(a, std::nullopt).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles WHERE extension_group_id IS NOT NULL"), 0);

  runtime_->Run(a);
  EXPECT_TRUE(service_->AssignExtension(a, own.id) == ErrProfileRunning);
  auto without = NewService(nullptr);
  for (const auto& err : {without->AssignExtension(a, own.id), without->RemoveExtension(a, own.id),
                          without->SetProfileExtensionGroup(a, std::nullopt), without->DeleteExtension(own.id),
                          without->DeleteExtensionGroup(group->id)}) {
    EXPECT_EQ(err.message(), "浏览器服务未初始化");
  }
}

TEST_F(ExtensionServiceTest, AffectedProfilesListEachProfileOnce) {
  const db::Extension one = Stored("One"), two = Stored("Two");
  const std::string a = Profile("a"), b = Profile("b");
  auto group = service_->SaveExtensionGroup(db::ExtensionGroup{.name = "set", .extensions = {two}});
  ASSERT_TRUE(group.has_value());
  ASSERT_TRUE(service_->AssignExtension(a, one.id).ok());
  ASSERT_TRUE(service_->SetProfileExtensionGroup(a, group->id).ok());
  ASSERT_TRUE(service_->AssignExtension(b, two.id).ok());
  const std::vector<std::string> ids{one.id, two.id};
  auto affected = db_->WithConn([&](db::Conn& conn) { return ExtensionAffectedProfileIDs(conn, ids); });
  ASSERT_TRUE(affected.has_value());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*affected, want);
  auto none = db_->WithConn([&](db::Conn& conn) { return ExtensionAffectedProfileIDs(conn, {}); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace wrenmoor::services
