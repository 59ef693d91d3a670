// CRX packages: the header of format version 2 or 3, its proofs checked as
// the format defines, and the ZIP payload handed on. Version 3 carries a
// protobuf header (read here by a small bounded parser) with RSA or ECDSA
// SHA-256 proofs over "CRX3 SignedData\0", the signed header's length and
// bytes, and the payload; the signed id must be the first 16 bytes of the
// SHA-256 of a proving key. Version 2 carries one RSA key and its SHA-1
// signature over the payload. Every length is bounded by the file's size.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::extension {

// Refused proofs and headers (always wrapped with the reason).
extern const base::Error ErrCrxSignature;

// Reads the package at `path` and copies its ZIP payload to `out_fd` while
// checking the proofs; the payload is only usable when this succeeds.
// `open_temp` is called once the header is read, to get the descriptor.
base::Error CopyVerifiedCrxPayload(const std::filesystem::path& path,
                                   const std::function<base::Result<int>()>& open_temp);

}  // namespace wrenmoor::extension
