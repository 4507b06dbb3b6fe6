// The real ostrivane binary as a child process, for the end-to-end tests.
#ifndef OSTRIVANE_TESTS_SUPPORT_SERVICE_PROCESS_H_
#define OSTRIVANE_TESTS_SUPPORT_SERVICE_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace ostrivane::testing {

inline constexpr int SERVICE_PORT = 8000;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of the binary. Killed and reaped on destruction if still running.
class ServiceProcess {
 public:
  struct Options {
    std::filesystem::path binary = OSTRIVANE_BINARY;
    std::filesystem::path home;
    std::filesystem::path cwd;
    std::optional<std::string> repl_id;
  };

  explicit ServiceProcess(const Options& options)
      : stdout_path_(options.home / ("stdout-" + std::to_string(++runs_))),
        stderr_path_(options.home / ("stderr-" + std::to_string(runs_))) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("HOME=") || text.starts_with("REPL_ID=")) continue;
      env.emplace_back(text);
    }
    env.push_back("HOME=" + options.home.string());
    if (options.repl_id) env.push_back("REPL_ID=" + *options.repl_id);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = options.binary.string();
    char* argv[] = {binary.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    const int error = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) pid_ = -1;
  }

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  ~ServiceProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Polls GET / until it answers (true) or the process ends or about 90 seconds pass (false).
  bool wait_until_serving() {
    for (int attempt = 0; attempt < 900 && running(); ++attempt) {
      httplib::Client client("127.0.0.1", SERVICE_PORT);
      client.set_connection_timeout(1, 0);
      if (auto result = client.Get("/"); result && result->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void send(int signal_number) { kill(pid_, signal_number); }
  pid_t pid() const { return pid_; }

  // The exit status once the process ends, waiting about 60 seconds at most; -1 when killed by
  // a signal or still running.
  int wait_for_exit() {
    for (int attempt = 0; attempt < 600 && running(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (running()) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  std::string out() const { return read_file(stdout_path_); }
  std::string err() const { return read_file(stderr_path_); }

 private:
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  static inline int runs_ = 0;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// The service's resident memory in KiB, or -1.
inline long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_TESTS_SUPPORT_SERVICE_PROCESS_H_
