// The hook through which the engine loads local binary rule sets.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/options.h"

namespace wrenmoor::proxy::engine {

// The domains one rule set names.
class RuleSetMatcher {
 public:
  virtual ~RuleSetMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

using RuleSetLoader = std::function<base::Result<std::shared_ptr<const RuleSetMatcher>>(const RuleSetOptions&)>;

}  // namespace wrenmoor::proxy::engine
