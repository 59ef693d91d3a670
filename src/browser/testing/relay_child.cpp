#include "browser/testing/relay_child.h"

#include <filesystem>

#include "base/sha256.h"
#include "browser/native.h"
#include "browser/process_records.h"
#include "browser/testing/kernel_process.h"

namespace wrenmoor::browser::testing {

namespace fs = std::filesystem;

RelayChild::RelayChild() { SetLarkspireRelayProgram(WrenmoorBinaryPath()); }

RelayChild::~RelayChild() {
  Stop();
  SetLarkspireRelayProgram({});
}

namespace {

fs::path RecordPath(const fs::path& root) { return root / "processes" / (base::Sha256Hex("p") + ".json"); }

}  // namespace

base::Error RelayChild::WatchKernel() {
  const fs::path root = temp_.path();
  const fs::path profile = root / "profiles" / "p";
  if (auto err = PrepareLarkspireProcessDirectory(root)) return err;
  fs::create_directories(profile / ".wrenmoor");
  std::string error;
  if (!kernel_.Start(FakeKernelPath(), profile, {}, &error)) return base::Error::New("fake kernel: " + error);
  auto inspected = InspectLarkspireNativeProcess(kernel_.pid());
  if (inspected.error) return inspected.error;
  LarkspireProcessRecord record;
  record.profile_id = "p";
  record.profile_dir = profile.string();
  record.executable = inspected.process.executable;
  record.pid = kernel_.pid();
  record.identity = inspected.process.identity;
  return WriteLarkspireProcessRecord(RecordPath(root), record);
}

base::Error RelayChild::Start(const std::vector<std::string>& upstreams,
                              const std::optional<proxy::NetworkPolicy>& policy) {
  const fs::path root = temp_.path();
  const fs::path profile = root / "profiles" / "p";
  if (auto err = PrepareLarkspireProcessDirectory(root)) return err;
  fs::create_directories(profile / ".wrenmoor");
  const std::string record_path = RecordPath(root).string();
  auto record = StartLarkspireRelayWithTraffic(profile.string(), record_path, upstreams, 0, "", 0, 0, policy);
  if (!record) return record.error();
  record_ = *record;
  running_ = true;
  return base::kOk;
}

void RelayChild::Stop() {
  if (!running_) return;
  running_ = false;
  (void)StopLarkspireRelay(record_);
}

proxy::NetworkPolicy SystemDnsPolicy(const std::string& bootstrap, const std::string& strategy) {
  proxy::NetworkPolicy policy;
  policy.Settings = proxy::DefaultNetworkSettings();
  policy.Settings.DNSBootstrap = bootstrap;
  policy.Settings.DNSStrategy = strategy;
  return policy;
}

}  // namespace wrenmoor::browser::testing
