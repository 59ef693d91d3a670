#include "chromium/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace wrenmoor::chromium {
namespace {

class FakeKernel : public Kernel {
 public:
  explicit FakeKernel(std::string id) : id_(std::move(id)) {}
  base::Result<chromium::Capabilities> Capabilities(const Target&) const override { return chromium::Capabilities{}; }
  std::string DisplayName() const override { return "Fake " + id_; }
  KernelID ID() const override { return id_; }
  bool Supports(const Version&) const override { return true; }

 private:
  std::string id_;
};

class FakeGenerator : public Generator {
 public:
  base::Result<std::optional<chromium::DeviceDetails>> DeviceDetails(const Fingerprint&) const override {
    return std::nullopt;
  }
  base::Result<Fingerprint> Generate(const GenerateRequest&) const override { return Fingerprint{}; }
  base::Result<RandomResult> Random(const RandomRequest&) const override { return RandomResult{}; }
  std::vector<std::int64_t> UAChoices() const override { return {}; }
  std::vector<WebGLVendor> WebGLVendors() const override { return {}; }
};

class FakeValidator : public Validator {
 public:
  base::Error ValidateSaved(const Fingerprint&) const override { return {}; }
  base::Error ValidateSystem(const Target&) const override { return {}; }
  base::Error ValidateUA(const Target&, const Fingerprint&) const override { return {}; }
};

class FakeApplier : public Applier {
 public:
  base::Result<std::shared_ptr<PreparedLaunch>> Build(const Fingerprint&, const LaunchInput&) const override {
    return nullptr;
  }
  base::Result<LaunchArtifacts> Write(PreparedLaunch&) const override { return LaunchArtifacts{}; }
};

class FakeRuntime : public RuntimeProvider {
 public:
  Discovery Discover(std::stop_token) const override { return {}; }
  base::Result<Version> Observe(std::stop_token, const Installation&) const override { return Version{}; }
  base::Result<Installation> Resolve(std::stop_token, const Version&) const override { return Installation{}; }
};

Binding Make(std::string id) {
  return {std::make_shared<FakeKernel>(std::move(id)), std::make_shared<FakeGenerator>(),
          std::make_shared<FakeValidator>(), std::make_shared<FakeApplier>(), std::make_shared<FakeRuntime>()};
}

std::vector<std::string> Ids(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& k : r.Kernels()) out.push_back(k->ID());
  return out;
}

TEST(RegistryTest, RefusesMissingServicesAndEmptyIds) {
  Registry r;
  std::vector<Binding> bad(6, Make("larkspire"));
  bad[0].kernel.reset();
  bad[1].generator.reset();
  bad[2].validator.reset();
  bad[3].applier = std::shared_ptr<const FakeApplier>();  // a typed null pointer
  bad[4].runtime.reset();
  bad[5] = Make("");
  for (auto& b : bad) {
    auto err = r.Register(b);
    EXPECT_TRUE(err.Is(ErrInvalidBinding));
    EXPECT_EQ(err.message(), "invalid Chromium binding");
  }
  EXPECT_TRUE(r.Kernels().empty());
}

TEST(RegistryTest, DuplicatesKeepTheFirstAndUnknownIdsFail) {
  Registry r;
  Binding first = Make("larkspire");
  ASSERT_TRUE(r.Register(first).ok());
  auto err = r.Register(Make("larkspire"));
  EXPECT_TRUE(err.Is(ErrDuplicateKernel));
  EXPECT_EQ(err.message(), "duplicate Chromium kernel: larkspire");
  auto got = r.Lookup("larkspire");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kernel, first.kernel);

  auto missing = r.Lookup("other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrUnknownKernel));
  EXPECT_EQ(missing.error().message(), "unknown Chromium kernel: other");
}

TEST(RegistryTest, KernelsInIdByteOrder) {
  Registry r;
  for (const char* id : {"zeta", "Beta", "alpha", "\xc3\xa9t\xc3\xa9", "Alpha"}) ASSERT_TRUE(r.Register(Make(id)).ok());
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"Alpha", "Beta", "alpha", "zeta", "\xc3\xa9t\xc3\xa9"}));
}

TEST(RegistryTest, ConcurrentRegistrationsAndLookups) {
  Registry r;
  constexpr int kThreads = 8;
  std::atomic<int> registered{0};
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto err = r.Register(Make("k" + std::to_string(i)));
        (err.ok() ? registered : duplicates)++;
        if (!err.ok()) {
          EXPECT_TRUE(err.Is(ErrDuplicateKernel));
        }
        auto got = r.Lookup("k" + std::to_string((i + t) % 50));
        if (got) {
          EXPECT_TRUE(got->kernel != nullptr);
        }
        auto ids = Ids(r);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(registered.load(), 50);
  EXPECT_EQ(duplicates.load(), 50 * (kThreads - 1));
  EXPECT_EQ(r.Kernels().size(), 50u);
}

}  // namespace
}  // namespace wrenmoor::chromium
