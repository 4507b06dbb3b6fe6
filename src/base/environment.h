// What the service reads of the process's surroundings: environment variables, the working
// directory, the account's home directory and the wall clock. Code that depends on them takes an
// Environment from its caller, so that a test hands in one of its own instead of changing the
// process's.
#ifndef OSTRIVANE_BASE_ENVIRONMENT_H_
#define OSTRIVANE_BASE_ENVIRONMENT_H_

#include <filesystem>
#include <optional>
#include <string>

namespace ostrivane {

// The surroundings of the process. Implementations must be thread-safe.
class Environment {
 public:
  virtual ~Environment() = default;

  // The process's own surroundings. Lives as long as the process.
  static const Environment& system();

  // The value of the environment variable `name`, or nothing when it is not set (an empty value
  // is set).
  virtual std::optional<std::string> variable(const std::string& name) const = 0;

  // The working directory. Throws std::filesystem::filesystem_error when it cannot be read.
  virtual std::filesystem::path working_directory() const = 0;

  // The home directory the user database gives the account running the process, whatever
  // $HOME says; empty when it has none.
  virtual std::string account_home() const = 0;

  // The wall clock: seconds since the Unix epoch.
  virtual double now() const = 0;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_BASE_ENVIRONMENT_H_
