// Directories of the service's tests: temporary ones, and where the store lives under a HOME.
#ifndef OSTRIVANE_TESTS_SERVICE_DIRS_H_
#define OSTRIVANE_TESTS_SERVICE_DIRS_H_

#include <filesystem>

#include "vectorstore/temp_dir.h"

namespace ostrivane::testing {

using vectorstore::TempDir;

// The per-user store directory under `home`.
inline std::filesystem::path per_user_store(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "Parvell" / "chroma_db";
}

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_TESTS_SERVICE_DIRS_H_
