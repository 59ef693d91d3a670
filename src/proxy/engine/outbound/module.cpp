/*
 * Makes the create function for an outbound that is either linked into the program or loaded from
 * a library when first needed.
 */
#include "proxy/engine/outbound/module.h"

#include "base/module.h"

namespace wrenmoor::proxy::engine::outbound {

decltype(OutboundFactory::create) ModuleOutbound(OutboundModuleEntry linked, const char* library, const char* symbol) {
  return [linked, library, symbol](Services& services,
                                   const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    // The linked implementation wins, so the library is not looked for at all.
    if (linked != nullptr) return linked()->create(services, options);
    auto module = base::ModuleEntries<OutboundModule>(library, symbol);
    if (!module) return base::Fail(module.error());
    return (*module)->create(services, options);
  };
}

}  // namespace wrenmoor::proxy::engine::outbound
