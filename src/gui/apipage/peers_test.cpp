// What the page hands out, run by real clients against the real REST
// server on loopback: the quick start examples under curl, python3 and
// node, the GET commands of LLMs.txt under the shell, and the saved
// OpenAPI document under the pinned validator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "api/openapi_document.h"
#include "base/files.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "gui/apipage/llms.h"
#include "gui/apipage/page.h"
#include "gui/apipage/testing/api_peer.h"
#include "gui/apipage/texts.h"
#include "jsonutil/json.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::apipage {
namespace {

using base::testing::RunCommand;

// Each test gets a server, database and token of its own. SetUp goes through the service's own
// calls, so the base URL and token used below are the ones the running service reports.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locales::SetLocale("en");
    // The null generator leaves token making to the service; `true` makes the resource routes
    // answer from the peer's database, which the profile listing needs.
    peer_ = std::make_unique<testing::ApiPeer>(nullptr, true);
    // The peer's constructor returns early when its database or log can't be opened, and then
    // there is no service. A fatal failure here keeps the test body from running on a null
    // pointer.
    ASSERT_TRUE(peer_->service());
    auto state = peer_->service()->SetAPIEnabled(true);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    ASSERT_TRUE(state->running) << state->last_error;
    base_url_ = state->base_url;
    auto token = peer_->service()->GetAPIToken();
    ASSERT_TRUE(token.has_value());
    token_ = *token;
    auto doc = Document::ReadEmbedded();
    ASSERT_TRUE(doc.has_value());
    document_ = *doc;
  }
  void TearDown() override {
    peer_.reset();
    locales::SetLocale("");
  }
  // The logged GET requests, newest first.
  base::Result<services::APILogPage> Gets() {
    // The tests count requests from this one page, so they hold for at most 200 GETs. The filter
    // also leaves out the examples' launch POSTs.
    return peer_->service()->QueryAPILogs({.page = 1, .page_size = 200, .method = "GET", .status = "all"});
  }
  // The logged answers to GET /api/v1/profiles, oldest first.
  std::vector<int> ListingStatuses() {
    auto page = Gets();
    EXPECT_TRUE(page.has_value());
    std::vector<int> out;
    if (!page) return out;
    // Walking the page backwards turns newest first into the order in which the clients ran.
    for (auto it = page->items.rbegin(); it != page->items.rend(); ++it) {
      if (it->path == "/api/v1/profiles") out.push_back(it->status);
    }
    return out;
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    // The write returns an error that is false on success, as does SaveDocument below.
    EXPECT_FALSE(base::WriteFileAtomic(path, text));
    return path;
  }

  std::unique_ptr<testing::ApiPeer> peer_;
  // Separate from the peer's own folder: it holds the scripts and the saved document, not the
  // database.
  base::testing::TempDir dir_;
  std::string base_url_;
  std::string token_;
  std::shared_ptr<const Document> document_;
};

TEST_F(PeersTest, QuickstartExamplesListTheProfiles) {
  struct Case {
    int language;
    std::string file;
    std::string command;  // %s: the file
    std::string listed;   // what the listing printed holds
  };
  // The marker differs by client: curl prints the JSON as sent, Python a dict with single-quoted
  // keys, and node an object whose keys have no quotes.
  const Case cases[] = {
      {0, "quickstart.sh", "bash '%s'", "\"items\""},
      {1, "quickstart.py", "python3 '%s'", "'items'"},
      {2, "quickstart.mjs", "node '%s'", "items"},
  };
  // Grows by one 200 per client and is compared with the whole log, so the third pass expects
  // {200, 200, 200}. A client that listed twice, or not at all, fails its own pass.
  std::vector<int> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The example as "Copy with token" copies it.
    const std::string example = ApiBuildQuickstart(c.language, base_url_, token_, true);
    const std::string path = Write(c.file, example + "\n");
    std::string command = c.command;
    command.replace(command.find("%s"), 2, path);
    // The exit status is left out of the checks, because each example ends with a POST to the
    // literal {id}.
    const auto out = RunCommand(command + " 2>&1");
    EXPECT_NE(out.text.find(c.listed), std::string::npos) << out.text;
    want.push_back(200);
    EXPECT_EQ(ListingStatuses(), want) << out.text;
  }
}

TEST_F(PeersTest, EveryGetCommandOfLlmsTxtSucceeds) {
  auto state = peer_->service()->GetAPIState();
  auto text = ApiBuildLLMs(document_.get(), &state, token_);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Each operation's sample: a fenced shell block holding one command.
  const std::regex block("```sh\n(curl --fail-with-body --globoff -X GET '([^']*)'[^`]*)\n```");
  int run = 0;
  int skipped = 0;
  // Group 1 is the whole command up to the closing fence, continuation lines included; group 2 is
  // the URL between its single quotes.
  for (std::sregex_iterator it(text->begin(), text->end(), block), end; it != end; ++it) {
    const std::string command = (*it)[1];
    const std::string url = (*it)[2];
    // A brace marks a path parameter still to be filled in, so the sample can't run as it stands
    // and is only counted.
    if (url.find('{') != std::string::npos) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE(command);
    // The added options silence the progress meter, keep error messages and drop the body.
    // --fail-with-body, already in the command, turns a status of 400 or more into a failing exit.
    const auto out = RunCommand(command + " -sS -o /dev/null 2>&1");
    EXPECT_TRUE(out.ok()) << out.text;
    ++run;
  }
  // Without these bounds a change in the sample format could leave the pattern matching nothing,
  // and the loop would pass without running a command.
  EXPECT_GT(run, 4);
  EXPECT_GT(skipped, 0);
  // The commands reached the server with their Bearer header.
  auto page = Gets();
  ASSERT_TRUE(page.has_value());
  // One logged GET for each command run: nothing else in this test may send one.
  EXPECT_EQ(page->total, run);
  EXPECT_EQ(page->error_total, 0);
}

TEST_F(PeersTest, TheSavedDocumentValidatesAndEqualsTheEmbeddedOne) {
  const std::string path = dir_.path() + "/wrenmoor-openapi.json";
  ASSERT_FALSE(SaveDocument(*document_, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what stays must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = base::ReadFile(path);
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->ends_with("}\n"));
  auto parsed = jsonutil::Parse(*saved);
  auto embedded = jsonutil::Parse(std::string(api::OpenAPIDocument()));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(embedded.has_value());
  // Compared as parsed values, so spacing and the final newline don't count.
  EXPECT_EQ(*parsed, *embedded);
  const std::string root = WRENMOOR_SOURCE_ROOT;
  const auto out = RunCommand("node '" + root + "/tools/openapi/validate.js' '" + path + "' 2>&1");
  EXPECT_TRUE(out.ok()) << out.text;
  EXPECT_NE(out.text.find("valid: Wrenmoor Local REST API 1.0.0"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace wrenmoor::gui::apipage
