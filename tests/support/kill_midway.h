// A writer killed with SIGKILL in the middle of its writes, for the tests that a store keeps
// every write whose call returned and no half-written one. POSIX only.

#ifndef OSTRIVANE_SUPPORT_KILL_MIDWAY_H_
#define OSTRIVANE_SUPPORT_KILL_MIDWAY_H_

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

namespace ostrivane::testing {

// What kill_midway() saw of its child.
struct KilledWriter {
  std::vector<int> acknowledged;  // every step the child acknowledged, in order
  std::size_t before_kill = 0;    // how many of them came before the kill
  bool reaped = false;            // whether waitpid() reaped the child
  int status = 0;                 // the child's status, as waitpid() gives it
};

// Forks a child that runs write(ack), write calling ack(step) after each step whose write has
// returned, and kills it with SIGKILL once it has acknowledged `acks` steps, or when a minute
// passes without one or it ends first; then reaps it and reads the acknowledgements it sent
// before dying. The child exits with status 0 when write() returns, 2 when it throws, 3 when an
// acknowledgement cannot be sent. Anything the child should not spend its time on (loading a
// model) belongs before the call. Throws std::runtime_error when the pipe or the fork fails.
inline KilledWriter kill_midway(std::size_t acks,
                                const std::function<void(const std::function<void(int)>& ack)>& write) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == -1) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(pipe_ends[0]);
    try {
      write([&](int step) {
        if (::write(pipe_ends[1], &step, sizeof step) != sizeof step) _exit(3);
      });
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  close(pipe_ends[1]);
  KilledWriter seen;
  const auto read_ack = [&](int timeout_ms) {
    pollfd ready{pipe_ends[0], POLLIN, 0};
    int step = 0;
    if (poll(&ready, 1, timeout_ms) != 1 || read(pipe_ends[0], &step, sizeof step) != sizeof step) {
      return false;
    }
    seen.acknowledged.push_back(step);
    return true;
  };
  while (seen.acknowledged.size() < acks && read_ack(60000)) {
  }
  seen.before_kill = seen.acknowledged.size();
  kill(child, SIGKILL);
  seen.reaped = waitpid(child, &seen.status, 0) == child;
  while (read_ack(0)) {
  }
  close(pipe_ends[0]);
  return seen;
}

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_KILL_MIDWAY_H_
