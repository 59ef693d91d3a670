#include "base/error.h"

namespace wrenmoor::base {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::shared_ptr<const ErrorDetail> detail;
};

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, std::move(detail)}));
}

Error Error::Wrapping(std::string message, std::vector<Error> causes, std::shared_ptr<const ErrorDetail> detail) {
  std::erase_if(causes, [](const Error& e) { return e.ok(); });
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(detail)}));
}

const std::string& Error::message() const noexcept { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::causes() const noexcept { return node_ ? node_->causes : kNoCauses; }

const ErrorDetail* Error::detail() const noexcept { return node_ ? node_->detail.get() : nullptr; }

bool Error::Is(const Error& target) const noexcept {
  if (node_ == target.node_) return true;
  if (!node_) return false;
  for (const auto& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (cause.ok()) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error::Wrapping(std::move(text), {cause});
}

Error Wrap2(std::string message, const Error& first, const Error& second) {
  return Error::Wrapping(std::move(message), {first, second});
}

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return e.ok(); });
  if (errors.empty()) return Error();
  std::string text;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) text.push_back('\n');
    text.append(errors[i].message());
  }
  return Error::Wrapping(std::move(text), std::move(errors));
}

}  // namespace wrenmoor::base
