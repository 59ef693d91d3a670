// Outbounds whose implementation is a module of its own: a shared library
// the program opens the first time an outbound of the type is created, so
// that a program that never uses the protocol never maps its libraries.
// The type's options are read by the engine itself. A program may link the
// implementation instead (its static library); the module is then never
// opened.
#pragma once

#include <memory>

#include "base/result.h"
#include "proxy/engine/registry.h"

namespace wrenmoor::proxy::engine::outbound {

// What a module hands out through its C function.
struct OutboundModule {
  base::Result<std::shared_ptr<net::Outbound>> (*create)(Services& services, const OutboundOptions& options);
};
using OutboundModuleEntry = const OutboundModule* (*)();

// The create function of a factory: `linked` (a weak reference to the
// module's C function, null unless the program links the implementation),
// or else the function `symbol` of the module `library`. A module that does
// not load fails the creation with the loader's message.
decltype(OutboundFactory::create) ModuleOutbound(OutboundModuleEntry linked, const char* library, const char* symbol);

}  // namespace wrenmoor::proxy::engine::outbound
