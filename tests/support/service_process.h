// The real ostrivane binary as a child process, for the end-to-end tests and the HTTP benchmark.

#ifndef OSTRIVANE_SUPPORT_SERVICE_PROCESS_H_
#define OSTRIVANE_SUPPORT_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrivane::testing {

// The port the service listens on.
inline constexpr int SERVICE_PORT = 8000;

// Whether something on 127.0.0.1:SERVICE_PORT answers GET / with 200 within about a second.
bool service_answers();

// One run of the binary with HOME set to `home` (and REPL_ID to `repl_id` when given, removed
// otherwise), working in `cwd`, its standard output and error sent to files in `home`. Killed
// with SIGKILL and reaped on destruction if still running. Not thread-safe.
class ServiceProcess {
 public:
  struct Options {
    std::filesystem::path binary = OSTRIVANE_BINARY;
    std::filesystem::path home;
    std::filesystem::path cwd;
    std::optional<std::string> repl_id;
    std::vector<std::string> args;  // the command-line arguments
  };

  // Starts the process; running() is false when it could not be started.
  explicit ServiceProcess(const Options& options);
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess();

  // Polls GET / until it answers 200 (true) or the process ends or about 90 seconds pass (false).
  bool wait_until_serving();

  void send(int signal_number);

  // The exit status once the process ends, waiting about 60 seconds at most; -1 when killed by
  // a signal or still running.
  int wait_for_exit();

  bool running();
  pid_t pid() const { return pid_; }

  // What the process wrote so far on its standard output and error.
  std::string out() const;
  std::string err() const;

 private:
  static inline int runs_ = 0;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// The resident memory of process `pid` in KiB (VmRSS), or -1 when it cannot be read.
long resident_kib(pid_t pid);

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_SERVICE_PROCESS_H_
