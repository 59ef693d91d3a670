// The two hooks every long-lived service offers to the composition that
// owns it: started once after construction with the start-up context (the
// service derives its own context from it and starts its background tasks),
// shut down once before the program ends (the tasks are cancelled and
// waited for within the service's own bounds).
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace wrenmoor::services {

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Error ServiceStartup(const base::Context::Ptr& startup) = 0;
  virtual base::Error ServiceShutdown() = 0;
};

}  // namespace wrenmoor::services
