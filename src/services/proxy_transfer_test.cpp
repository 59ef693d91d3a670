#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "appevents/events.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/proxies.h"
#include "i18n/translate.h"
#include "proxy/node.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;

class ProxyTransferTest : public ::testing::Test {
 protected:
  ProxyTransferTest() {
    auto opened = db::DB::Open(dir_ / "data");
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<ProxyService>(*db_, dir_ / "data", nullptr);
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any&) {
      if (name == appevents::kProxiesChanged) ++events_;
    });
  }
  ~ProxyTransferTest() override {
    unsubscribe_();
    appevents::SetClipboardWriter({});
    service_.reset();
    (void)db_->Close();
  }

  std::vector<db::Proxy> All() { return service_->ListProxies().value_or(std::vector<db::Proxy>{}); }
  db::Proxy Named(const std::string& name) {
    for (const auto& p : All()) {
      if (p.Name == name) return p;
    }
    ADD_FAILURE() << "no proxy " << name;
    return {};
  }
  ImportProxiesResult ImportJSON(const std::string& text) {
    auto result = service_->ImportProxiesJSON(text);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result.value_or(ImportProxiesResult{});
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<ProxyService> service_;
  std::function<void()> unsubscribe_;
  std::atomic<int> events_{0};
};

TEST_F(ProxyTransferTest, PastedLines) {
  auto result = service_->ImportProxies(
      "127.0.0.1:1080\n"
      "not a proxy line at all\n"
      "socks5://user:pw@127.0.0.1:1081#named\n"
      "http://127.0.0.1:0\n");
  EXPECT_EQ(result.imported, 2);
  ASSERT_EQ(result.errors.size(), 2u);
  EXPECT_TRUE(result.errors[0].starts_with("line 2: ")) << result.errors[0];
  EXPECT_TRUE(result.errors[1].starts_with("line 4: ")) << result.errors[1];
  EXPECT_EQ(Named("Proxy 1").Port, 1080);
  EXPECT_EQ(Named("named").Username, "user");
  EXPECT_EQ(events_.load(), 1);
  EXPECT_EQ(service_->ImportProxies("").imported, 0);
  EXPECT_EQ(events_.load(), 1);
}

// A snell node cannot be built (no published wire format): every way in
// refuses it with that reason and stores nothing.
TEST_F(ProxyTransferTest, SnellNodesAreRefusedWithTheirReasonEverywhere) {
  const proxy::Node snell{.Name = "s", .Protocol = "snell", .Host = "127.0.0.1", .Port = 9000, .Password = "psk"};
  const std::string reason = "代理节点配置无效: 节点协议没有公开的线路格式";
  struct Case {
    std::string what;
    std::function<std::vector<std::string>()> refusals;
  };
  const Case cases[] = {
      {"a new proxy",
       [&] {
         auto created = service_->CreateProxy(
             db::Proxy{.Name = "s", .Protocol = "snell", .Host = "127.0.0.1", .Port = 9000, .Password = "psk"});
         return created ? std::vector<std::string>{} : std::vector<std::string>{created.error().message()};
       }},
      {"a pasted line", [&] { return service_->ImportProxies(proxy::InternalURL(snell) + "\n").errors; }},
      {"a JSON document",
       [&] {
         return ImportJSON(R"([{"name":"s","protocol":"snell","host":"127.0.0.1","port":9000,"password":"psk"}])")
             .errors;
       }},
  };
  for (const Case& c : cases) {
    const auto refusals = c.refusals();
    ASSERT_EQ(refusals.size(), 1u) << c.what;
    EXPECT_NE(refusals[0].find(reason), std::string::npos) << c.what << ": " << refusals[0];
  }
  EXPECT_TRUE(All().empty());
}

TEST_F(ProxyTransferTest, JSONDocuments) {
  struct Case {
    std::string name;
    std::string json;
    std::int64_t imported;
    std::vector<std::string> errors;
  } cases[] = {
      {"forward reference",
       R"([{"id":"a","name":"A","host":"127.0.0.1","port":1,"upstream_proxy_id":"b"},
           {"id":"b","name":"B","protocol":" SOCKS5 ","host":" 127.0.0.1 ","port":2}])",
       2,
       {}},
      {"mutual cycle beside a good item",
       R"([{"id":"x","host":"127.0.0.1","port":1,"upstream_proxy_id":"y"},
           {"id":"y","host":"127.0.0.1","port":2,"upstream_proxy_id":"x"},
           {"host":"127.0.0.1","port":3}])",
       1,
       {"item 1: 前置代理不能形成循环", "item 2: 前置代理不能形成循环"}},
      {"failed upstream",
       R"([{"id":"u","host":"127.0.0.1","port":0},{"host":"127.0.0.1","port":4,"upstream_proxy_id":"u"}])",
       0,
       {"item 1: port 0 out of range", "item 2: 前置代理导入失败"}},
      {"stored upstream missing",
       R"([{"host":"127.0.0.1","port":5,"upstream_proxy_id":"nowhere"}])",
       0,
       {"item 1: 代理链中存在缺失代理或已失效的订阅节点"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ImportJSON(c.json);
    EXPECT_EQ(result.imported, c.imported);
    ASSERT_EQ(result.errors.size(), c.errors.size()) << (result.errors.empty() ? "" : result.errors[0]);
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_TRUE(result.errors[i].starts_with(c.errors[i])) << result.errors[i];
    }
  }
  // The forward reference: B stored first, A points at B's new row.
  const db::Proxy a = Named("A"), b = Named("B");
  EXPECT_EQ(a.UpstreamProxyID, b.ID);
  EXPECT_NE(b.ID, "b");
  EXPECT_EQ(b.Protocol, "socks5");
  EXPECT_EQ(b.Host, "127.0.0.1");
  EXPECT_EQ(Named("Proxy 3").Port, 3);  // unnamed at position 3
  // A file that names no upstream of its own reaches stored proxies.
  auto onto = ImportJSON(R"([{"name":"on B","host":"127.0.0.1","port":6,"upstream_proxy_id":")" + b.ID + R"("}])");
  EXPECT_EQ(onto.imported, 1);
  EXPECT_EQ(Named("on B").UpstreamProxyID, b.ID);

  const std::size_t before = All().size();
  EXPECT_EQ(service_->ImportProxiesJSON(R"([{"id":"d","host":"h","port":1},{"id":"d","host":"h","port":2}])")
                .error()
                .message(),
            "导入 JSON 包含重复代理 ID");
  EXPECT_TRUE(service_->ImportProxiesJSON("{").error().message().starts_with("parse json: "));
  EXPECT_EQ(All().size(), before);
}

TEST_F(ProxyTransferTest, ExportAndReimportRecreateChains) {
  EXPECT_EQ(service_->ExportProxiesJSON().value_or(""), "[]");
  EXPECT_EQ(service_->ExportProxies().value_or("x"), "");
  ASSERT_EQ(ImportJSON(R"([{"id":"1","name":"first","host":"127.0.0.1","port":1,"password":"secret"},
                           {"id":"2","name":"second","host":"127.0.0.1","port":2,"upstream_proxy_id":"1"},
                           {"id":"3","name":"third","host":"127.0.0.1","port":3,"upstream_proxy_id":"2"}])")
                .imported,
            3);
  ASSERT_TRUE(db_->Exec("UPDATE proxies SET source='subscription' WHERE name='third'").ok());
  auto document = service_->ExportProxiesJSON();
  ASSERT_TRUE(document.has_value());
  EXPECT_TRUE(document->starts_with("[\n  {\n    \"id\": ")) << *document;
  EXPECT_NE(document->find("\"password\": \"secret\""), std::string::npos);
  auto links = service_->ExportProxies();
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(std::count(links->begin(), links->end(), '\n'), 2);

  ASSERT_TRUE(db_->Exec("UPDATE proxies SET upstream_proxy_id=NULL").ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM proxies").ok());
  EXPECT_EQ(ImportJSON(*document).imported, 3);
  const db::Proxy first = Named("first"), second = Named("second"), third = Named("third");
  EXPECT_EQ(second.UpstreamProxyID, first.ID);
  EXPECT_EQ(third.UpstreamProxyID, second.ID);
  EXPECT_EQ(third.Source, "manual");
}

TEST_F(ProxyTransferTest, ExportFilesArePrivateAndReplaceOnlyRegularFiles) {
  ASSERT_EQ(ImportJSON(R"([{"host":"127.0.0.1","port":1,"password":"secret"}])").imported, 1);
  const fs::path target = dir_ / "proxies.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  auto written = service_->ExportProxiesJSONFile(target);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(service_->ImportProxiesJSONFile(target).has_value());

  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  const fs::path link = dir_ / "link.json", fifo = dir_ / "fifo.json", folder = dir_ / "folder";
  fs::create_symlink(elsewhere, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  for (const fs::path& refused : {link, fifo, folder}) {
    SCOPED_TRACE(refused.string());
    auto err = service_->ExportProxiesJSONFile(refused);
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().message().starts_with("write json file: ")) << err.error().message();
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_fifo(fifo));
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_FALSE(service_->ExportProxiesJSONFile((dir_ / "no-such-dir/x.json")).has_value());
}

TEST_F(ProxyTransferTest, ImportFilesAreRegularAndAtMostTenMebibytes) {
  const fs::path exact = dir_ / "exact.json", over = dir_ / "over.json", fifo = dir_ / "fifo";
  std::string padded = "[]";
  padded.resize(std::size_t{10} << 20, ' ');
  std::ofstream(exact) << padded;
  std::ofstream(over) << padded << std::string(std::size_t{1} << 20, ' ');
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ok = service_->ImportProxiesJSONFile(exact);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  for (const fs::path& refused : {over, fifo, fs::path(dir_.path())}) {
    SCOPED_TRACE(refused.string());
    auto err = service_->ImportProxiesJSONFile(refused);
    ASSERT_FALSE(err.has_value());
    // The refusal reads wholly in the window's language.
    EXPECT_EQ(i18n::Translate(err.error().message(), "en"),
              "Reading the JSON file: The import file must be a regular file of at most 10 MiB");
    EXPECT_EQ(i18n::Translate(err.error().message(), "zh-CN"),
              "读取 JSON 文件：导入文件必须是不超过 10 MiB 的普通文件");
  }
  EXPECT_EQ(i18n::Translate(service_->ImportProxiesJSONFile(dir_ / "missing").error().message(), "en"),
            "Reading the JSON file: open " + (dir_ / "missing") + ": no such file or directory");
  EXPECT_TRUE(All().empty());
}

TEST_F(ProxyTransferTest, Clipboard) {
  // Without a hook every copy fails the same way.
  ASSERT_EQ(ImportJSON(R"([{"name":"a","host":"127.0.0.1","port":1}])").imported, 1);
  const std::string id = Named("a").ID;
  EXPECT_TRUE(service_->CopyProxyURI(id) == ErrClipboardUnavailable);
  EXPECT_TRUE(service_->CopyExportedProxyURIs().error() == ErrClipboardUnavailable);

  std::vector<std::string> copied;
  bool accept = true;
  appevents::SetClipboardWriter([&](std::string_view text) {
    copied.emplace_back(text);
    return accept;
  });
  ASSERT_TRUE(service_->CopyProxyURI(id).ok());
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_TRUE(copied[0].starts_with("socks5://")) << copied[0];
  EXPECT_TRUE(service_->CopyProxyURI("missing") == db::ErrNotFound);
  accept = false;
  EXPECT_EQ(service_->CopyProxyURI(id).message(), "写入系统剪贴板失败，请重试");
  accept = true;
  ASSERT_EQ(ImportJSON(R"([{"name":"b","host":"127.0.0.1","port":2}])").imported, 1);
  EXPECT_EQ(service_->CopyExportedProxyURIs().value_or(-1), 2);
  EXPECT_EQ(std::count(copied.back().begin(), copied.back().end(), '\n'), 1);

  // A writer's own failures map to the two fixed texts.
  const ClipboardWrite unavailable = [](std::string_view) { return base::Wrap(ErrClipboardUnavailable, "x11"); };
  const ClipboardWrite broken = [](std::string_view) { return base::Error::New("broken"); };
  EXPECT_TRUE(service_->CopyProxyURI(id, unavailable) == ErrClipboardUnavailable);
  EXPECT_EQ(service_->CopyProxyURI(id, broken).message(), "写入系统剪贴板失败，请重试");

  // An empty library copies nothing and leaves the clipboard alone.
  ASSERT_TRUE(db_->Exec("DELETE FROM proxies").ok());
  const std::size_t writes = copied.size();
  EXPECT_EQ(service_->CopyExportedProxyURIs().value_or(-1), 0);
  EXPECT_EQ(copied.size(), writes);
}

}  // namespace
}  // namespace wrenmoor::services
