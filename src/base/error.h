// Errors as values.
//
// An Error is either nil (the default, "no error") or a shared, immutable
// node holding the full message text, the causes it wraps and an optional
// typed detail. Identity is the node: a sentinel declared once compares
// equal only to itself, and Is() finds it anywhere in a cause chain, through
// wraps and joins alike. Copying an Error is cheap (one shared pointer).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::base {

// A typed payload carried by an error, recovered with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // A new error with its own identity; use it for sentinels:
  //   inline const Error ErrNotFound = Error::New("not found");
  static Error New(std::string message);
  // A new error that carries a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);
  // An error with the given text that wraps the given causes (nil causes are
  // dropped). The text is taken as it is: callers compose it.
  static Error Wrapping(std::string message, std::vector<Error> causes,
                        std::shared_ptr<const ErrorDetail> detail = nullptr);

  bool ok() const noexcept { return node_ == nullptr; }
  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The full text; empty for nil.
  const std::string& message() const noexcept;

  // The causes this error wraps directly (one for a wrap, several for a join).
  const std::vector<Error>& causes() const noexcept;

  // True when this error or any error in its cause tree is `target`.
  bool Is(const Error& target) const noexcept;

  // The first detail of type T found in a depth-first walk of the cause tree.
  template <class T>
  const T* As() const noexcept {
    if (!node_) return nullptr;
    if (auto* d = dynamic_cast<const T*>(detail())) return d;
    for (const auto& c : causes()) {
      if (auto* d = c.template As<T>()) return d;
    }
    return nullptr;
  }

  // Identity comparison: the same node (or both nil).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}
  const ErrorDetail* detail() const noexcept;

  std::shared_ptr<const Node> node_;
};

// "context: cause", keeping cause testable with Is. A nil cause gives nil.
Error Wrap(const Error& cause, std::string_view context);

// "context: first: second"-style wrapping of two causes, both testable:
// the text is `message` as composed by the caller.
Error Wrap2(std::string message, const Error& first, const Error& second);

// Several independent failures as one error: nil ones are dropped, nil when
// none is left; the text is the texts joined with line feeds.
Error Join(std::vector<Error> errors);

// The nil error, for readability at return sites.
inline const Error kOk{};

}  // namespace wrenmoor::base
