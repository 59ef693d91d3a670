#include "proxy/engine/outbound/module.h"

#include <gtest/gtest.h>

#include "base/module.h"
#include "proxy/engine/engine.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

const OutboundModule* LinkedDirect() {
  static constexpr OutboundModule kModule{
      .create = [](Services& services, const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
        Registry builtins;
        RegisterBuiltins(builtins);
        return builtins.FindOutbound("direct")->create(services, options);
      }};
  return &kModule;
}

// An outbound type "t" whose implementation is `linked` or the module
// `library`'s function `symbol`.
base::Result<std::unique_ptr<Engine>> CreateWith(OutboundModuleEntry linked, const char* library, const char* symbol) {
  Registry registry;
  RegisterBuiltins(registry);
  OutboundFactory factory;
  factory.decode = [](ObjectReader&, OutboundOptions&) -> base::Result<std::shared_ptr<const TypedOptions>> {
    return std::shared_ptr<const TypedOptions>();
  };
  factory.create = ModuleOutbound(linked, library, symbol);
  registry.RegisterOutbound("t", std::move(factory));
  auto options =
      ReadOptions(R"({"log":{"disabled":true},"outbounds":[{"type":"t","tag":"a"}],"route":{"final":"a"}})", registry);
  if (!options) return base::Fail(options.error());
  return Engine::Create(*options, registry, nullptr);
}

TEST(ModuleOutbound, LinkedImplementationOrTheModuleElseTheLoadersMessage) {
  struct Case {
    const char* name;
    OutboundModuleEntry linked;
    const char* library;
    const char* symbol;
    std::string error_prefix;  // empty: created
  } cases[] = {
      {"linked, the module never opened", LinkedDirect, "libwrenmoor_outbound_absent.so", "wrenmoor_outbound_absent",
       ""},
      {"no such module", nullptr, "libwrenmoor_outbound_absent.so", "wrenmoor_outbound_absent",
       "outbound/t[a]: load module: libwrenmoor_outbound_absent.so: cannot open shared object file"},
      {"a library without the entry", nullptr, "libc.so.6", "wrenmoor_outbound_absent", "outbound/t[a]: load module: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = CreateWith(c.linked, c.library, c.symbol);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(created) << created.error().message();
      EXPECT_NE((*created)->FindOutbound("a"), nullptr);
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().Is(base::ErrModuleLoad));
    EXPECT_EQ(created.error().message().substr(0, c.error_prefix.size()), c.error_prefix) << created.error().message();
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
