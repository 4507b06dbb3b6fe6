// The real ostrivane binary as a child process, for the end-to-end tests and the benchmarks that
// start it.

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

// Why the service may not be started here, or "" when it may: this network namespace must have
// no interface but loopback (a namespace of its own, as tests/support/isolated makes, not the
// machine's) and nothing may listen on SERVICE_PORT yet.
std::string isolation_problem();

// Whether process `pid` holds every socket listening on `port` in this network namespace (IPv4
// and IPv6), and there is one. Reads /proc; false when `pid` cannot be inspected.
bool holds_service_port(pid_t pid, int port = SERVICE_PORT);

// Whether something on 127.0.0.1:`port` answers GET / with 200 within about a second.
bool service_answers(int port = SERVICE_PORT);

// One run of the binary with HOME set to `home` (and REPL_ID to `repl_id` when given, removed
// otherwise; XDG_DATA_HOME removed) and the extra command-line arguments `args`, working in `cwd`, its standard output
// and error sent to files in `home`. Killed with SIGKILL and reaped on destruction if still
// running. Not thread-safe.
class ServiceProcess {
 public:
  struct Options {
    std::filesystem::path binary = OSTRIVANE_BINARY;
    std::filesystem::path home;
    std::filesystem::path cwd;
    std::optional<std::string> repl_id;
    std::vector<std::string> args = {};  // initialised here, so that initialisers may leave it out
  };

  // Starts the process; running() is false when it could not be started. Throws
  // std::runtime_error, starting nothing, in a network namespace with interfaces besides
  // loopback, where the service would take the machine's port (see isolation_problem()).
  explicit ServiceProcess(const Options& options);
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess();

  // Waits until this process holds the listening sockets of `port` and answers GET / there with
  // 200 (true), or until it ends or about 90 seconds pass (false). Another process listening on
  // the port is never taken for this one.
  bool wait_until_serving(int port = SERVICE_PORT);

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
