// Random bytes from the kernel's secure source, and identifiers made of them.
#pragma once

#include <cstddef>
#include <string>

namespace wrenmoor::base {

// Fills buf with n bytes from the kernel's cryptographically secure source.
void RandomBytes(void* buf, std::size_t n);

// A random version-4 UUID, lower-case hexadecimal with hyphens
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8 9 a b).
std::string NewUUID();

// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);

}  // namespace wrenmoor::base
