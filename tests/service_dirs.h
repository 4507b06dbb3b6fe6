// Directories of the service's tests: temporary ones, and where the store lives under a HOME.
#pragma once

#include <filesystem>

#include "vectorstore/temp_dir.h"

namespace ostrivane::testing {

using vectorstore::TempDir;

// The per-user store directory under `home`.
inline std::filesystem::path per_user_store(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "Parvell" / "chroma_db";
}

}  // namespace ostrivane::testing
