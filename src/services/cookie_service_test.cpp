/*
 * Drives CookieService against the fixture's database and data directory, checking exact error
 * text, stored text and settings markers. An import writes the cookie text to the profile row and
 * a digest of it to a pending setting, and clears the applied one. An export then picks its
 * source: the stored text while the marker is pending, otherwise the lk_cookie.txt that the kernel
 * left in the profile directory. Several tests depend on the order of their steps, since a later
 * check relies on the row, marker or file left by an earlier one.
 */
#include "services/cookie_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "proxy/testing/http_server.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/native_snapshot.h"
#include "services/pending_markers.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using cookie::ErrInvalidCookieInput;

// The kernel's own export of one cookie.
constexpr std::string_view kKernelExport =
    R"([{"name":"SID","value":"v1","domain":".example.com","path":"/","expiration_time":"1767225600",)"
    R"("secure":"1","http_only":"1","same_site":"0"}])";

constexpr std::string_view kPendingJSON =
    R"([{"domain":".pending.example","name":"P","value":"1","path":"/","secure":true,"sameSite":"None"}])";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file. The temporary stream is destroyed at the end of the statement, which
// flushes and closes it before a caller reads the file or changes its mode.
void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// curl alone on loopback: no configuration file, no proxy.
std::string Curl(const std::string& args) {
  // curl honours -q only as the first argument. --fail turns an HTTP error status into a failed
  // command, and 2>&1 puts curl's own error text into the assertion message.
  auto out = base::testing::RunCommand("curl -q -sS --fail --noproxy '*' --max-time 10 " + args + " 2>&1");
  EXPECT_TRUE(out.ok()) << out.text;
  return out.text;
}

class CookieServiceTest : public testing::ServiceTest {
 protected:
  // The open URL is stored without a scheme; imports of header text, which carries no domain,
  // depend on its host.
  CookieServiceTest() {
    cookies_ = std::make_unique<CookieService>(*db_, data_.string(), service_.get());
    profile_ = Created("one", std::vector<std::string>{"shop.example/cart"});
  }

  // Returns p after the insert so that callers get the id, which is not set here.
  db::Profile Created(const std::string& name, std::optional<std::vector<std::string>> urls = std::nullopt,
                      const std::string& family = "larkspire") {
    db::Profile p{.name = name, .kernel_family = family, .open_urls = std::move(urls)};
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p;
  }
  db::Profile Stored(const std::string& id) { return *db::Profiles(*db_).GetProfile(id).value(); }
  fs::path ProfileDir() const { return data_ / "profiles" / profile_.id; }
  std::string Pending(const std::string& id) {
    return db_->GetSetting(std::string(kCookiePendingKeyPrefix) + id).value_or("<error>");
  }
  void SetStoredCookies(const std::string& text) {
    ASSERT_TRUE(db_->WithConn([&](db::Conn& c) {
                     return c.Exec("UPDATE profiles SET cookies = ? WHERE id = ?", text, profile_.id);
                   })
                    .ok());
  }

  std::unique_ptr<CookieService> cookies_;
  db::Profile profile_;
};

TEST_F(CookieServiceTest, ImportRefusalsChangeNothing) {
  const db::Profile no_urls = Created("no urls");
  const db::Profile other = Created("other", std::nullopt, "chromium");
  std::string lines, semicolons, netscape;
  // The inclusive bound makes 20,001 lines, one more than the limit. At 4 bytes each that is
  // 80,004 bytes, far below 10 MiB, so the size check cannot be what refuses it.
  for (int i = 0; i <= 20000; ++i) lines += "a=b\n";
  for (int i = 0; i <= 10000; ++i) semicolons += "a=b;";
  // Numbered names keep the 10,001 cookies distinct, so merging duplicates could not bring the
  // count under the limit. Their 10,001 line feeds stay below the 20,000 line limit, which leaves
  // the refusal to the count after parsing.
  for (int i = 0; i <= 10000; ++i) netscape += ".example.com\tTRUE\t/\tFALSE\t0\tn" + std::to_string(i) + "\tv\n";
  // The first two items also lack Secure, but with SameSite missing or Lax that is accepted; the
  // third is refused, and the message counts from 1.
  const std::string insecure =
      R"([{"domain":"a.example","name":"a","value":"1","path":"/"},)"
      R"({"domain":"a.example","name":"b","value":"1","path":"/","sameSite":"Lax"},)"
      R"({"domain":"a.example","name":"c","value":"1","path":"/","sameSite":"None","secure":false}])";
  struct Case {
    std::string name;
    std::string id;
    std::string text;
    std::string format;
    std::string message;
  } cases[] = {
      {"over 10 MiB, before the profile is read", "absent", std::string(kCookieInputLimit + 1, 'x'), "",
       "import cookies: invalid cookie input: cookie input exceeds 10 MiB"},
      {"white space only", profile_.id, " \n\t ", "", "import cookies: invalid cookie input: empty input"},
      {"more than 20,000 line feeds", profile_.id, lines, "", "import cookies: invalid cookie input: too many cookies"},
      {"10,001 semicolons without a tab", profile_.id, semicolons, "auto",
       "import cookies: invalid cookie input: too many cookies"},
      {"10,001 parsed cookies", profile_.id, netscape, "netscape",
       "import cookies: invalid cookie input: too many cookies"},
      {"SameSite=None without Secure", profile_.id, insecure, "",
       "import cookies: invalid cookie input: item 3 needs Secure with SameSite=None"},
      {"no domain at all", no_urls.id, "a=b", "", "import cookies: invalid cookie input: item 1 has no domain"},
      {"an unknown format", profile_.id, "a=b", "csv", "import cookies: invalid cookie input: unsupported format"},
  };
  // The pending and applied markers live in the settings table, so comparing its rows before and
  // after covers them both.
  const auto settings = testing::SettingsRows(*db_);
  for (const auto& c : cases) {
    auto err = cookies_->ImportCookiesText(c.id, c.text, c.format);
    EXPECT_EQ(err.message(), c.message) << c.name;
    EXPECT_TRUE(err.Is(ErrInvalidCookieInput)) << c.name;
  }
  // "[]" is valid input, so here the profile decides the outcome. These errors come back without
  // the "import cookies:" prefix.
  struct Refusal {
    std::string id;
    std::string message;
  } refusals[] = {{"a/b", "invalid profile ID"}, {"absent", "not found"}, {other.id, "仅支持 Larkspire 环境"}};
  for (const auto& r : refusals) EXPECT_EQ(cookies_->ImportCookiesText(r.id, "[]", "").message(), r.message) << r.id;
  EXPECT_TRUE(cookies_->ImportCookiesText("absent", "[]", "").Is(db::ErrNotFound));
  // Comes after the other refusals because nothing in this test ends the run.
  runtime_->Run(profile_.id);
  EXPECT_TRUE(cookies_->ImportCookiesText(profile_.id, "[]", "") == ErrProfileRunning);

  EXPECT_EQ(testing::SettingsRows(*db_), settings);
  EXPECT_EQ(Stored(profile_.id).cookies, "");
  EXPECT_FALSE(fs::exists(ProfileDir()));
}

TEST_F(CookieServiceTest, ImportStoresTheTextAndMarksItPending) {
  // Seeds a non-empty applied value, otherwise the check below for an empty one could also pass if
  // the import never touched it.
  ASSERT_TRUE(db_->SetSetting(std::string(kCookieAppliedKeyPrefix) + profile_.id, "old").ok());
  ASSERT_TRUE(cookies_->ImportCookiesText(profile_.id, "[]", "").ok());
  EXPECT_EQ(Stored(profile_.id).cookies, "[]");
  // The marker is the digest of the text as stored, not a mere flag, which lets a reader detect
  // that the text changed later.
  EXPECT_EQ(Pending(profile_.id), LarkspireCookieDigest("[]"));
  EXPECT_EQ(db_->GetSetting(std::string(kCookieAppliedKeyPrefix) + profile_.id).value_or("<error>"), "");
  auto marked = ReadLarkspireCookiePending(*db_, profile_.id);
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  EXPECT_TRUE(marked->pending);

  // JSON behind a byte-order mark with the format left blank is JSON; the
  // normalised text is stored.
  const std::string wrapped = "\xEF\xBB\xBF  {\"cookies\": " + std::string(kPendingJSON) + "}\n";
  // A format of one space counts as blank. The stored result is the inner array alone, without the
  // byte-order mark, the wrapper object or the final line feed.
  ASSERT_TRUE(cookies_->ImportCookiesText(profile_.id, wrapped, " ").ok());
  EXPECT_EQ(Stored(profile_.id).cookies, kPendingJSON);
  EXPECT_EQ(Pending(profile_.id), LarkspireCookieDigest(kPendingJSON));

  // Header text takes the host of the first open URL, written without scheme.
  ASSERT_TRUE(cookies_->ImportCookiesText(profile_.id, "a=1; b=2", "").ok());
  // "a=1; b=2" becomes two cookies, and "shop.example/cart" gives the domain "shop.example": the
  // path is dropped and no leading dot is added.
  auto configured = ConfiguredLarkspireCookies(Stored(profile_.id));
  ASSERT_TRUE(configured.has_value()) << configured.error().message();
  ASSERT_EQ(configured->size(), 2u);
  EXPECT_EQ((*configured)[0].domain, "shop.example");

  // A change of the text behind the marker breaks the pending state.
  SetStoredCookies("a=3");
  // The marker still holds the digest of the header text, so the read fails instead of reporting
  // the cookies as pending or applied.
  EXPECT_TRUE(ReadLarkspireCookiePending(*db_, profile_.id).error() == ErrCookiePendingMarkerInvalid);
  auto exported = cookies_->ExportCookieData(profile_.id, "");
  ASSERT_FALSE(exported.has_value());
  EXPECT_TRUE(exported.error().Is(ErrCookiePendingMarkerInvalid));
  EXPECT_EQ(exported.error().message(), "read profile cookies: Cookie 修改待应用标记无效，请重新保存 Cookie");
}

TEST_F(CookieServiceTest, ImportFiles) {
  const fs::path file = root_ / "cookies.json";
  WriteFile(file, kPendingJSON);
  ASSERT_TRUE(cookies_->ImportCookies(profile_.id, file, "json").ok());
  EXPECT_EQ(Stored(profile_.id).cookies, kPendingJSON);

  const fs::path link = root_ / "link.json";
  fs::create_symlink(file, link);
  const fs::path big = root_ / "big.txt";
  WriteFile(big, std::string(kCookieInputLimit + 1, 'x'));
  const fs::path fifo = root_ / "fifo";
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test; the
  // type must be checked without one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {link, "read cookie file: cookie import source must be a regular file without symlinks"},
      {fifo, "read cookie file: cookie import source must be a regular file without symlinks"},
      {big, "read cookie file: invalid cookie input: cookie import file exceeds 10 MiB"},
      {root_ / "absent", "read cookie file: lstat " + (root_ / "absent").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(cookies_->ImportCookies(profile_.id, c.path, "").message(), c.message);
  EXPECT_EQ(Stored(profile_.id).cookies, kPendingJSON);

  // The editor's parse stores nothing.
  auto parsed = cookies_->ReadCookieFile(file, "", "https://x.example/");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, kPendingJSON);
  EXPECT_EQ(cookies_->ParseCookiesText(" ", "", "").error().message(),
            "parse cookies: invalid cookie input: empty input");
  // The third argument supplies the default domain: with "x.example:8080/a" the header text
  // parses, with an empty one the same text fails. The text returned is unchanged and does not
  // show the domain.
  auto header = cookies_->ParseCookiesText("k=v", "", "x.example:8080/a");
  ASSERT_TRUE(header.has_value()) << header.error().message();
  EXPECT_EQ(*header, "k=v");
  EXPECT_EQ(cookies_->ParseCookiesText("k=v", "", "").error().message(),
            "parse cookies: invalid cookie input: item 1 has no domain");
}

TEST_F(CookieServiceTest, ExportSources) {
  // Never ran, nothing pending: nothing to export.
  EXPECT_TRUE(cookies_->ExportCookieData(profile_.id, "").error().Is(ErrCookieExportMissing));
  ASSERT_TRUE(cookies_->ImportCookiesText(profile_.id, std::string(kPendingJSON), "").ok());
  auto pending = cookies_->ExportCookieData(profile_.id, "");
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  EXPECT_EQ(pending->source, "pending_import");
  EXPECT_EQ(pending->profile.id, profile_.id);
  EXPECT_EQ(pending->content,
            "[\n  {\n    \"domain\": \".pending.example\",\n    \"name\": \"P\",\n    \"value\": \"1\",\n"
            "    \"path\": \"/\",\n    \"secure\": true,\n    \"httpOnly\": false,\n    \"sameSite\": \"None\"\n"
            "  }\n]\n");

  // A closed profile with an import pending exports the import, not the
  // kernel's older file.
  WriteFile(ProfileDir() / "lk_cookie.txt", kKernelExport);
  auto netscape = cookies_->ExportCookieData(profile_.id, " NETSCAPE ");
  ASSERT_TRUE(netscape.has_value()) << netscape.error().message();
  EXPECT_EQ(netscape->source, "pending_import");
  // The columns are domain, subdomains, path, secure, expiry, name and value. The leading dot
  // gives the first TRUE, secure the second, and the missing expiry becomes 0; SameSite has no
  // column.
  EXPECT_EQ(netscape->content,
            "# Netscape HTTP Cookie File\n# Generated by Wrenmoor\n\n.pending.example\tTRUE\t/\tTRUE\t0\tP\t1\n");

  // Only the marker is deleted. The imported text stays in the profile row, so the change of
  // source shows that the marker decides it.
  ASSERT_TRUE(db_->WithConn([&](db::Conn& c) {
                   return c.Exec("DELETE FROM settings WHERE key = ?",
                                 std::string(kCookiePendingKeyPrefix) + profile_.id);
                 })
                  .ok());
  // Starts with wider permissions so that the last check proves the export narrowed the kernel's
  // file to 0600.
  ASSERT_EQ(::chmod((ProfileDir() / "lk_cookie.txt").c_str(), 0644), 0);
  auto kernel = cookies_->ExportCookieData(profile_.id, "txt");
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
  EXPECT_EQ(kernel->source, "browser_snapshot");
  EXPECT_EQ(
      kernel->content,
      "# Netscape HTTP Cookie File\n# Generated by Wrenmoor\n\n#HttpOnly_.example.com\tTRUE\t/\tTRUE\t1767225600\tSID\tv1\n");
  EXPECT_EQ(Mode(ProfileDir() / "lk_cookie.txt"), 0600u);
}

TEST_F(CookieServiceTest, ExportRefusals) {
  fs::create_directories(ProfileDir());
  const fs::path export_file = ProfileDir() / "lk_cookie.txt";
  EXPECT_TRUE(cookies_->ExportCookieData(profile_.id, "").error().Is(ErrCookieExportMissing));
  // An unknown format is refused before anything is read.
  auto csv = cookies_->ExportCookieData("absent", "csv");
  EXPECT_EQ(csv.error().message(), "invalid cookie input: unsupported cookie export format");
  EXPECT_TRUE(csv.error().Is(ErrInvalidCookieInput));
  EXPECT_EQ(cookies_->ExportCookieData("a:b", "").error().message(), "invalid profile ID");

  // One byte over the limit, and blank: the size error rather than a parse error shows which check
  // comes first.
  WriteFile(export_file, std::string(kLarkspireCookieFileLimit + 1, ' '));
  EXPECT_EQ(cookies_->ExportCookieData(profile_.id, "").error().message(),
            "read profile cookies: native cookie export exceeds size limit");
  fs::remove(export_file);
  // The target is never created, yet the error names the link and not a missing file, so the link
  // is not followed.
  fs::create_symlink(root_ / "elsewhere", export_file);
  EXPECT_EQ(cookies_->ExportCookieData(profile_.id, "").error().message(),
            "read profile cookies: native cookie export must be a regular file without symlinks");
  // WriteFile would otherwise write through the link and create the target.
  fs::remove(export_file);
  WriteFile(export_file, "not json");
  EXPECT_TRUE(cookies_->ExportCookieData(profile_.id, "")
                  .error()
                  .message()
                  .starts_with("read profile cookies: parse native cookie export: "));

  WriteFile(export_file, kKernelExport);
  runtime_->Run(profile_.id);
  auto running = cookies_->ExportCookieData(profile_.id, "");
  EXPECT_TRUE(running.error().Is(ErrCookieExportProfileRunning)) << running.error().message();
  EXPECT_EQ(running.error().message(), "read profile cookies: 请先正常关闭环境再导出 Cookie");

  // Without a browser service the stored status tells.
  CookieService alone(*db_, data_.string(), nullptr);
  // The profile is still running in runtime_, but this instance was given no browser service to
  // ask; it allows the export until the status row says "running".
  EXPECT_TRUE(alone.ExportCookieData(profile_.id, "").has_value());
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profile_.id, "running").ok());
  EXPECT_TRUE(alone.ExportCookieData(profile_.id, "").error().Is(ErrCookieExportProfileRunning));
}

// The fake kernel holds the profile while it runs and leaves its cookie
// export when it is closed.
TEST_F(CookieServiceTest, ExportWhatTheKernelLeft) {
  fs::create_directories(ProfileDir());
  browser::testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(kernel.Start(browser::testing::FakeKernelPath(), ProfileDir(), {}, &error)) << error;
  // The process was started directly and not through runtime_, so the refusal cannot rest on a run
  // recorded there.
  EXPECT_TRUE(cookies_->ExportCookieData(profile_.id, "").error().Is(ErrCookieExportProfileRunning));
  const std::string version = browser::testing::DevToolsGet(kernel.devtools_port(), "/json/version");
  const auto at = version.find("ws://");
  ASSERT_NE(at, std::string::npos) << version;
  ASSERT_TRUE(browser::testing::DevToolsBrowserClose(version.substr(at, version.find('"', at) - at)));
  // The profile is held until the process has ended, so the wait must come before the export.
  ASSERT_TRUE(browser::testing::WaitUntil([&] { return kernel.Reap(); }, std::chrono::seconds(10)));
  auto exported = cookies_->ExportCookieData(profile_.id, "json");
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ(exported->source, "browser_snapshot");
  // An export with no cookies is a success with an empty array, unlike a missing file, which gives
  // ErrCookieExportMissing.
  EXPECT_EQ(exported->content, "[]\n");
}

TEST_F(CookieServiceTest, ExportDestinations) {
  WriteFile(ProfileDir() / "lk_cookie.txt", kKernelExport);
  const fs::path out = root_ / "out";
  fs::create_directories(out / "taken");
  // A second path to the same lk_cookie.txt: comparing the paths as text would miss it, so the
  // export has to resolve the directory first.
  fs::create_symlink(ProfileDir(), root_ / "profile-link");
  struct Case {
    fs::path destination;
    std::string message;
  } cases[] = {
      {"  ", "write cookie export: cookie export destination is empty"},
      {out / "taken", "write cookie export: cookie export destination must be a regular file without symlinks"},
      {ProfileDir() / "lk_cookie.txt", "cookie export destination cannot replace lk_cookie.txt"},
      {root_ / "profile-link" / "lk_cookie.txt", "cookie export destination cannot replace lk_cookie.txt"},
      {out / "missing" / "c.json",
       "resolve cookie export directory: realpath " + (out / "missing").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookies_->ExportCookiesToFile(profile_.id, c.destination, "").message(), c.message) << c.destination;
  }
  EXPECT_EQ(ReadAll(ProfileDir() / "lk_cookie.txt"), kKernelExport);
  const auto before = testing::TreeSnapshot(out);

  // An existing regular file is replaced whole, privately.
  WriteFile(out / "c.json", "old");
  // 0644 here makes the 0600 below the work of the export and not of WriteFile or the umask.
  ASSERT_EQ(::chmod((out / "c.json").c_str(), 0644), 0);
  ASSERT_TRUE(cookies_->ExportCookiesToFile(profile_.id, out / "c.json", "").ok());
  EXPECT_TRUE(ReadAll(out / "c.json").starts_with("[\n  {\n    \"domain\": \".example.com\""));
  EXPECT_EQ(Mode(out / "c.json"), 0600u);
  fs::remove(out / "c.json");
  EXPECT_EQ(testing::TreeSnapshot(out), before);  // no temporary file left
}

// curl's jar imported, our Netscape export handed back to curl: the server
// receives the cookies it set.
TEST_F(CookieServiceTest, CurlJarInAndOut) {
  // Both are declared before the server and so outlive it, since its handler captures them by
  // reference. The lock guards received in case the handler runs on another thread than the test.
  std::mutex mu;
  std::vector<std::string> received;
  proxy::testing::TestHttpServer server;
  server.Handle("/set", [](const proxy::testing::Request&) {
    // curl writes the HttpOnly cookie to its jar with a #HttpOnly_ prefix, so a parser that
    // skipped lines starting with # would lose theme.
    return proxy::testing::Reply{.headers = {{"Set-Cookie", "sid=abc; Path=/; Max-Age=86400"},
                                             {"Set-Cookie", "theme=dark; Path=/; HttpOnly; Max-Age=86400"}},
                                 .body = "set"};
  });
  server.Handle("/echo", [&](const proxy::testing::Request& request) {
    std::lock_guard lock(mu);
    received.push_back(request.Header("Cookie"));
    return proxy::testing::Reply{.body = "ok"};
  });
  const fs::path jar = root_ / "jar.txt";
  EXPECT_EQ(Curl("-c " + jar.string() + " " + server.Url("/set")), "set");
  ASSERT_TRUE(cookies_->ImportCookies(profile_.id, jar, "").ok());
  EXPECT_EQ(Stored(profile_.id).cookies, ReadAll(jar));

  const fs::path exported = root_ / "export.txt";
  ASSERT_TRUE(cookies_->ExportCookiesToFile(profile_.id, exported, "netscape").ok());
  EXPECT_EQ(Curl("-b " + exported.string() + " " + server.Url("/echo")), "ok");
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == "sid=abc; theme=dark" || received[0] == "theme=dark; sid=abc") << received[0];
}

}  // namespace
}  // namespace wrenmoor::services
