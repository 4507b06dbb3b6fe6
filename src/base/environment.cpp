#include "base/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace ostrivane {
namespace {

class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(const std::string& name) const override {
    if (const char* value = std::getenv(name.c_str())) return value;
    return std::nullopt;
  }

  std::filesystem::path working_directory() const override {
    return std::filesystem::current_path();
  }

  std::string account_home() const override {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
      return found->pw_dir;
    }
    return {};
  }

  double now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

const Environment& Environment::system() {
  static const SystemEnvironment environment;
  return environment;
}

}  // namespace ostrivane
