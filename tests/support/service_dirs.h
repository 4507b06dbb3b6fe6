// Where the service keeps its store under a HOME.
#ifndef OSTRIVANE_SUPPORT_SERVICE_DIRS_H_
#define OSTRIVANE_SUPPORT_SERVICE_DIRS_H_

#include <filesystem>

namespace ostrivane::testing {

// The per-user store directory under `home`.
inline std::filesystem::path per_user_store(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "Parvell" / "chroma_db";
}

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_SERVICE_DIRS_H_
