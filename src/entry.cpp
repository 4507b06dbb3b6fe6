// The program's entry: loads the backend, builds the application and serves it on port 8000 of
// every IPv4 interface until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "http/server.h"
#include "main.h"

namespace {

// Written by the signal handler, read by the thread that stops the server. A self-pipe rather
// than sigwait: libraries start threads of their own before main (OpenBLAS does), and a blocked
// signal could still be delivered to one of those and end the process.
int stop_pipe[2] = {-1, -1};

extern "C" void request_stop(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const auto written = write(stop_pipe[1], &byte, 1);
  errno = saved;
}

void wait_for_stop_request() {
  char byte = 0;
  while (read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::cerr << "Start-up failed: cannot create the stop pipe" << std::endl;
    return EXIT_FAILURE;
  }
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ostrivane::Console& console = ostrivane::Console::standard();
  ostrivane::Backend backend;
  try {
    backend = ostrivane::load_backend(ostrivane::model_directory_candidates(), console);
  } catch (const std::exception& failure) {
    std::cerr << "Start-up failed: " << failure.what() << std::endl;
    return EXIT_FAILURE;
  }

  const ostrivane::Application app(backend, console);
  ostrivane::http::Server server(
      [&app](ostrivane::http::Request& request) { return app.handle(request); },
      &ostrivane::Application::refusal);
  std::uint16_t port = 0;
  try {
    port = server.listen("0.0.0.0", ostrivane::SERVICE_PORT);
  } catch (const std::exception& failure) {
    std::cerr << "Start-up failed: cannot listen on 0.0.0.0:" << ostrivane::SERVICE_PORT << " ("
              << failure.what() << "; is the port already taken?)" << std::endl;
    return EXIT_FAILURE;
  }
  console.line(std::string(ostrivane::APP_TITLE) + " listening on http://0.0.0.0:" +
               std::to_string(port));

  // Stores written before conversations were embedded as windows are embedded again once the
  // service answers, the searches meanwhile using the embeddings already there.
  ostrivane::Console progress(std::cerr);
  std::jthread migration;
  if (backend.db) {
    migration = std::jthread([&](std::stop_token stop) {
      try {
        backend.db->migrate(progress, stop);
      } catch (const std::exception& failure) {
        progress.line(std::string("Embedding stored conversations as windows stopped: ") +
                      failure.what());
      }
    });
  }

  std::thread stopper([&server] {
    wait_for_stop_request();
    server.stop();
  });
  if (!server.run()) {
    // Handlers still running past the grace period are abandoned: nothing they were doing has
    // been acknowledged, and destroying what they use under them is not safe.
    std::cout.flush();
    std::_Exit(EXIT_SUCCESS);
  }
  request_stop(0);  // serving can also end without a signal; release the stopping thread
  stopper.join();
  migration.request_stop();
  migration = {};
  return EXIT_SUCCESS;
}
