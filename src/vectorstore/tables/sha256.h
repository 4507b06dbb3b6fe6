// The SHA-256 digest, from OpenSSL's libcrypto.

#ifndef OSTRIVANE_VECTORSTORE_TABLES_SHA256_H_
#define OSTRIVANE_VECTORSTORE_TABLES_SHA256_H_

#include <array>
#include <cstddef>
#include <string_view>

namespace ostrivane::vectorstore {

// The SHA-256 digest of `bytes`. Thread-safe; O(size of `bytes`). Throws
// StoreError when libcrypto fails (it fails only when out of memory).
std::array<std::byte, 32> sha256(std::string_view bytes);

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_TABLES_SHA256_H_
