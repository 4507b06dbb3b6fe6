#include "vectorstore/tables/sha256.h"

#include <openssl/evp.h>

#include "vectorstore/record.h"

namespace ostrivane::vectorstore {

std::array<std::byte, 32> sha256(std::string_view bytes) {
  std::array<std::byte, 32> digest;
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    throw StoreError("computing a SHA-256 digest failed");
  }
  return digest;
}

}  // namespace ostrivane::vectorstore
