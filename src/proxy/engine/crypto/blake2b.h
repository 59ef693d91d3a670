// BLAKE2b (RFC 7693) with any digest length from 1 to 64 bytes and no key.
// OpenSSL 3.0 offers only the 64-byte digest, which is not a prefix of the
// shorter ones; libsodium's is used, and only by the outbound module that
// needs it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenmoor::proxy::engine::crypto {

std::string Blake2b(std::string_view data, std::size_t digest_length);

}  // namespace wrenmoor::proxy::engine::crypto
