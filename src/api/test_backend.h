// An in-memory back end for the resource handler tests: profiles, proxies
// and groups in maps, a launcher whose running set the test controls, and a
// "larkspire" kernel family whose checks the stored records can steer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/backend.h"
#include "api/server.h"
#include "api/test_client.h"
#include "base/error.h"
#include "chromium/registry.h"
#include "db/errors.h"

namespace wrenmoor::api::testing {

// Refuses major 999; the validator refuses a user agent of "bad".
struct TestKernel : chromium::Kernel {
  base::Result<chromium::Capabilities> Capabilities(const chromium::Target&) const override {
    return chromium::Capabilities{};
  }
  std::string DisplayName() const override { return "Larkspire"; }
  chromium::KernelID ID() const override { return "larkspire"; }
  bool Supports(const chromium::Version& v) const override { return v.major != 999; }
};

struct TestValidator : chromium::Validator {
  base::Error ValidateSaved(const chromium::Fingerprint& fp) const override {
    return fp.identity.user_agent.value_or("") == "bad" ? base::Error::New("bad user agent") : base::Error{};
  }
  base::Error ValidateSystem(const chromium::Target& t) const override {
    return t.os == "bad" ? base::Error::New("bad os") : base::Error{};
  }
  base::Error ValidateUA(const chromium::Target&, const chromium::Fingerprint&) const override { return {}; }
};

class FakeBackend : public ProfileManager, public ProxyManager, public GroupManager, public ProfileLauncher {
 public:
  // ProfileManager
  base::Result<db::Profile> CreateProfile(const db::Profile& p) override {
    std::lock_guard lock(mu);
    db::Profile stored = p;
    stored.id = "p" + std::to_string(next_++);
    stored.display_id = next_;
    stored.status = "stopped";
    stored.created_at = base::Time::Unix(1700000000 + next_);
    profiles[stored.id] = stored;
    calls.push_back("CreateProfile " + stored.id);
    return stored;
  }
  base::Error DeleteProfile(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("DeleteProfile " + id);
    return profiles.erase(id) ? base::Error{} : db::ErrNotFound;
  }
  base::Result<db::Profile> DuplicateProfile(const std::string& id, const std::string& name) override {
    db::Profile copy;
    {
      std::lock_guard lock(mu);
      auto it = profiles.find(id);
      if (it == profiles.end()) return base::Fail(db::ErrNotFound);
      copy = it->second;
    }
    copy.name = name;
    return CreateProfile(copy);
  }
  base::Result<std::optional<db::Profile>> GetProfile(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = profiles.find(id);
    if (it == profiles.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::vector<db::Profile>> ListProfiles() override {
    std::lock_guard lock(mu);
    if (fail_list) return base::Fail(base::Error::New("disk on fire"));
    std::vector<db::Profile> out;
    for (const auto& [id, p] : profiles) out.push_back(p);
    return out;
  }
  base::Error UpdateProfile(const db::Profile& p) override {
    std::lock_guard lock(mu);
    calls.push_back("UpdateProfile " + p.id);
    profiles[p.id] = p;
    return {};
  }

  // ProxyManager
  base::Result<db::Proxy> CreateProxy(const db::Proxy& p) override {
    std::lock_guard lock(mu);
    db::Proxy stored = p;
    stored.ID = "x" + std::to_string(next_++);
    stored.Source = "manual";
    stored.CreatedAt = base::Time::Unix(1700000000 + next_);
    proxies[stored.ID] = stored;
    return stored;
  }
  base::Error DeleteProxy(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("DeleteProxy " + id);
    proxies.erase(id);
    return {};
  }
  base::Result<std::optional<db::Proxy>> GetProxy(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = proxies.find(id);
    if (it == proxies.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::vector<db::Proxy>> ListProxies() override {
    std::lock_guard lock(mu);
    std::vector<db::Proxy> out;
    for (const auto& [id, p] : proxies) out.push_back(p);
    return out;
  }
  base::Error UpdateProxy(const db::Proxy& p) override {
    std::lock_guard lock(mu);
    calls.push_back("UpdateProxy " + p.ID);
    proxies[p.ID] = p;
    return {};
  }

  // GroupManager
  base::Error AssignProfilesToGroup(const std::string& group_id, const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    for (const auto& id : ids) profiles[id].group_id = group_id;
    calls.push_back("AssignProfilesToGroup " + group_id + " " + std::to_string(ids.size()));
    return {};
  }
  base::Result<db::Group> CreateGroup(const db::Group& g) override {
    std::lock_guard lock(mu);
    db::Group stored = g;
    stored.ID = "g" + std::to_string(next_++);
    if (stored.Color.empty()) stored.Color = "#6366f1";
    stored.CreatedAt = base::Time::Unix(1700000000 + next_);
    groups[stored.ID] = stored;
    return stored;
  }
  base::Error DeleteGroup(const std::string& id) override {
    std::lock_guard lock(mu);
    groups.erase(id);
    return {};
  }
  base::Result<std::optional<db::Group>> GetGroup(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = groups.find(id);
    if (it == groups.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::vector<db::Group>> ListGroups() override {
    std::lock_guard lock(mu);
    std::vector<db::Group> out;
    for (const auto& [id, g] : groups) out.push_back(g);
    return out;
  }
  base::Error UpdateGroup(const db::Group& g) override {
    std::lock_guard lock(mu);
    calls.push_back("UpdateGroup " + g.ID);
    groups[g.ID] = g;
    return {};
  }

  // ProfileLauncher
  bool IsProfileRunning(const std::string& id) override {
    std::lock_guard lock(mu);
    return running.contains(id);
  }
  base::Error LaunchProfile(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("LaunchProfile " + id);
    running.insert(id);
    return {};
  }
  base::Error StopProfile(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("StopProfile " + id);
    running.erase(id);
    return {};
  }

  // Installs every slot this back end fills.
  static void Fill(const std::shared_ptr<FakeBackend>& b, ServerConfig& c) {
    c.backend.Profiles = b;
    c.backend.Proxies = b;
    c.backend.Groups = b;
    c.runner = b;
    c.backend.LookupKernel = [](const std::string& family) -> base::Result<chromium::Binding> {
      if (family != "larkspire" && family != "other") return base::Fail(base::Wrap(chromium::ErrUnknownKernel, family));
      chromium::Binding binding;
      binding.kernel = std::make_shared<TestKernel>();
      binding.validator = std::make_shared<TestValidator>();
      return binding;
    };
    c.backend.PatchProfile = [b](const std::string& id, const ProfileMutation& mutate) -> base::Result<db::Profile> {
      db::Profile record;
      {
        std::lock_guard lock(b->mu);
        auto it = b->profiles.find(id);
        if (it == b->profiles.end()) return base::Fail(db::ErrNotFound);
        record = it->second;
      }
      if (auto err = mutate(record)) return base::Fail(err);
      std::lock_guard lock(b->mu);
      b->calls.push_back("PatchProfile " + id);
      b->profiles[id] = record;
      return record;
    };
    c.extension_group_exists = [b](const std::string& id) -> base::Result<bool> {
      std::lock_guard lock(b->mu);
      return b->extension_groups.contains(id);
    };
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::map<std::string, db::Profile> profiles;
  std::map<std::string, db::Proxy> proxies;
  std::map<std::string, db::Group> groups;
  std::set<std::string> running;
  std::set<std::string> extension_groups;
  std::vector<std::string> calls;
  bool fail_list = false;

 private:
  int next_ = 100;
};

// A server over a fresh FakeBackend.
class ResourceTest : public ServerTest {
 protected:
  void Configure(ServerConfig& c) override {
    FakeBackend::Fill(backend_, c);
    ConfigureMore(c);
  }
  virtual void ConfigureMore(ServerConfig&) {}

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
};

}  // namespace wrenmoor::api::testing
