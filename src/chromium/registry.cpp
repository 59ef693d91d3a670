#include "chromium/registry.h"

#include <mutex>

#include "base/sprintf.h"

namespace wrenmoor::chromium {

const base::Error ErrInvalidBinding = base::Error::New("invalid Chromium binding");
const base::Error ErrDuplicateKernel = base::Error::New("duplicate Chromium kernel");
const base::Error ErrUnknownKernel = base::Error::New("unknown Chromium kernel");

base::Result<std::optional<chromium::DeviceDetails>> Generator::DeviceDetailsOfText(std::string_view json) const {
  WRENMOOR_ASSIGN_OR_RETURN(auto fp, DecodeFingerprint(json));
  return DeviceDetails(fp);
}

base::Error Registry::Register(Binding binding) {
  if (!binding.kernel || !binding.generator || !binding.validator || !binding.applier || !binding.runtime) {
    return ErrInvalidBinding;
  }
  KernelID id = binding.kernel->ID();
  if (id.empty()) return ErrInvalidBinding;
  std::unique_lock lock(mu_);
  if (bindings_.contains(id)) return base::Errorf("%w: %s", ErrDuplicateKernel, id);
  bindings_.emplace(std::move(id), std::move(binding));
  return {};
}

base::Result<Binding> Registry::Lookup(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = bindings_.find(id);
  if (it == bindings_.end()) return base::Fail(base::Errorf("%w: %s", ErrUnknownKernel, id));
  return it->second;
}

std::vector<std::shared_ptr<const Kernel>> Registry::Kernels() const {
  std::vector<std::shared_ptr<const Kernel>> out;
  std::shared_lock lock(mu_);
  out.reserve(bindings_.size());
  // The map's order is the ids' byte order.
  for (const auto& [id, binding] : bindings_) out.push_back(binding.kernel);
  return out;
}

}  // namespace wrenmoor::chromium
