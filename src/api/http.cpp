#include "api/http.h"

#include <algorithm>

#include "base/strings.h"

namespace wrenmoor::api {

const base::Error ErrBodyTooLarge = base::Error::New("http: request body too large");

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return base::EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

std::string Request::Param(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : route_params) {
    if (k == name) out = v;
  }
  return out;
}

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::Write(std::string_view bytes) {
  WriteHeader(200);
  body_.append(bytes);
}

Handler Chain(const std::vector<Middleware>& middlewares, Handler inner) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

}  // namespace wrenmoor::api
