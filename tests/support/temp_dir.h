// A fresh directory for a test or benchmark.

#ifndef OSTRIVANE_SUPPORT_TEMP_DIR_H_
#define OSTRIVANE_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ostrivane::testing {

// Creates a new, empty directory under the system's temporary directory and
// removes it, with everything in it, when destroyed. Throws
// std::runtime_error when the directory cannot be made.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrivane_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_TEMP_DIR_H_
