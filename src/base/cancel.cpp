#include "base/cancel.h"

namespace wrenmoor::base {

const Error ErrCanceled = Error::New("context canceled");

const CancelToken& CancelToken::Never() {
  static const CancelToken never;
  return never;
}

}  // namespace wrenmoor::base
