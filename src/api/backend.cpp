#include "api/backend.h"

#include <memory>
#include <utility>

namespace wrenmoor::api {

namespace {

struct LaunchCheckDetail : base::ErrorDetail {
  ProfileLaunchCheckError error;
};

}  // namespace

base::Error ProfileLaunchCheckError::AsError() const {
  auto detail = std::make_shared<LaunchCheckDetail>();
  detail->error = *this;
  return base::Error::Wrapping(Failure.Message, {Failure.AsError()}, std::move(detail));
}

base::Result<db::ProfilePage> ProfileManager::ListProfilePage(const db::ProfilePageQuery& query) {
  WRENMOOR_ASSIGN_OR_RETURN(auto all, ListProfiles());
  return db::CutProfilePage(std::move(all), query);
}

std::optional<ProfileLaunchCheckError> FindProfileLaunchCheckError(const base::Error& err) {
  if (const auto* d = err.As<LaunchCheckDetail>()) return d->error;
  return std::nullopt;
}

}  // namespace wrenmoor::api
