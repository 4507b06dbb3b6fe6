// An Environment that a test fixes, so that it need not change the process's own.
#ifndef OSTRIVANE_SUPPORT_FIXED_ENVIRONMENT_H_
#define OSTRIVANE_SUPPORT_FIXED_ENVIRONMENT_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/environment.h"

namespace ostrivane::testing {

// The variables, working directory and account home that the test sets in its members; the
// clock is the system's. Set the members before handing the environment in: thread-safe only
// while nothing changes them.
class FixedEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(const std::string& name) const override {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  }
  std::filesystem::path working_directory() const override { return working; }
  std::string account_home() const override { return home; }
  double now() const override { return Environment::system().now(); }

  std::map<std::string, std::string> variables;  // unset: none
  std::filesystem::path working;
  std::string home;
};

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_FIXED_ENVIRONMENT_H_
