#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrivane::testing {
namespace {

constexpr std::string_view LISTEN = "0A";  // a socket's state in /proc/net/tcp

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Why this network namespace is not one of its own, or "" when its only interface is loopback.
std::string namespace_problem() {
  std::ifstream table("/proc/net/dev");
  std::string row, others;
  bool loopback = false;
  for (int line = 0; std::getline(table, row); ++line) {
    if (line < 2) continue;  // the headings
    std::string name = row.substr(0, row.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") {
      loopback = true;
    } else {
      others += (others.empty() ? "" : ", ") + name;
    }
  }
  if (loopback && others.empty()) return "";
  return "this network namespace has interfaces besides loopback (" + others + "), so port " +
         std::to_string(SERVICE_PORT) + " is the machine's: run through tests/support/isolated";
}

// The inodes of the sockets listening on `port` in this network namespace.
std::set<std::string> listening_sockets(int port) {
  std::set<std::string> inodes;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string row;
    std::getline(table, row);  // the headings
    while (std::getline(table, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == LISTEN && colon != std::string::npos &&
          std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.insert(inode);
      }
    }
  }
  return inodes;
}

}  // namespace

std::string isolation_problem() {
  if (auto problem = namespace_problem(); !problem.empty()) return problem;
  if (!listening_sockets(SERVICE_PORT).empty()) {
    return "port " + std::to_string(SERVICE_PORT) +
           " is already taken in this network namespace by another process";
  }
  return "";
}

bool holds_service_port(pid_t pid, int port) {
  const auto listening = listening_sockets(port);
  std::set<std::string> owned;
  std::error_code error;
  const auto descriptors = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (std::filesystem::directory_iterator descriptor(descriptors, error), end;
       !error && descriptor != end; descriptor.increment(error)) {
    const std::string target = std::filesystem::read_symlink(descriptor->path(), error).string();
    if (error) return false;  // closed while it was read, or the process ended
    if (target.starts_with("socket:[")) owned.insert(target.substr(8, target.size() - 9));
  }
  if (error || listening.empty()) return false;
  return std::includes(owned.begin(), owned.end(), listening.begin(), listening.end());
}

// A request by hand on a plain socket: the probe then depends on no HTTP library.
bool service_answers(int port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  const timeval second{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    constexpr std::string_view REQUEST =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(sock, REQUEST.data(), REQUEST.size()) == static_cast<ssize_t>(REQUEST.size())) {
      char buffer[64];
      for (ssize_t got; answer.size() < 12 && (got = read(sock, buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  close(sock);
  return answer.starts_with("HTTP/1.1 200");
}

ServiceProcess::ServiceProcess(const Options& options)
    : stdout_path_(options.home / ("stdout-" + std::to_string(++runs_))),
      stderr_path_(options.home / ("stderr-" + std::to_string(runs_))) {
  if (auto problem = namespace_problem(); !problem.empty()) {
    throw std::runtime_error("the service was not started: " + problem);
  }
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // XDG_DATA_HOME would put the service's backups in the user's own data folder.
    if (text.starts_with("HOME=") || text.starts_with("REPL_ID=") ||
        text.starts_with("XDG_DATA_HOME=")) {
      continue;
    }
    env.emplace_back(text);
  }
  env.push_back("HOME=" + options.home.string());
  if (options.repl_id) env.push_back("REPL_ID=" + *options.repl_id);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = options.binary.string();
  std::vector<std::string> arguments = options.args;
  std::vector<char*> argv{binary.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  const int error =
      posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) pid_ = -1;
}

ServiceProcess::~ServiceProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ServiceProcess::wait_until_serving(int port) {
  for (int attempt = 0; attempt < 900 && running(); ++attempt) {
    if (holds_service_port(pid_, port) && service_answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void ServiceProcess::send(int signal_number) { kill(pid_, signal_number); }

int ServiceProcess::wait_for_exit() {
  for (int attempt = 0; attempt < 600 && running(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (running()) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool ServiceProcess::running() {
  if (pid_ <= 0 || exited_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

std::string ServiceProcess::out() const { return read_file(stdout_path_); }
std::string ServiceProcess::err() const { return read_file(stderr_path_); }

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace ostrivane::testing
