#include "proxy/engine/crypto/blake2b.h"

#include <sodium.h>

namespace wrenmoor::proxy::engine::crypto {

std::string Blake2b(std::string_view data, std::size_t digest_length) {
  std::string out(digest_length, '\0');
  crypto_generichash_blake2b(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return out;
}

}  // namespace wrenmoor::proxy::engine::crypto
