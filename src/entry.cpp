// The program's entry: reads the settings, loads the backend, builds the application and serves
// it (on 127.0.0.1 and ::1, port 8000, unless the settings say otherwise) until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/service_settings.h"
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

// "http://127.0.0.1:8000", "http://[::1]:8000".
std::string url_of(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Whether a browser on this machine reaches an address listened on through "localhost": the
// page answers only loopback peers, so an address of another interface can never serve it.
bool reached_as_localhost(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return v4.s_addr == htonl(INADDR_LOOPBACK) || v4.s_addr == htonl(INADDR_ANY);
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 &&
         (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6));
}

constexpr int USAGE_ERROR = 2;

}  // namespace

int main(int argc, char** argv) {
  ostrivane::ServiceSettings settings;
  try {
    const ostrivane::CommandLine command_line(
        std::vector<std::string_view>(argv + 1, argv + argc),
        {ostrivane::LISTEN_SETTING, ostrivane::PORT_SETTING, ostrivane::ORIGINS_SETTING,
         ostrivane::BACKUP_FOLDER_SETTING, ostrivane::BACKUP_INTERVAL_SETTING,
         ostrivane::BACKUPS_SETTING},
        {ostrivane::HELP_FLAG});
    if (command_line.has(ostrivane::HELP_FLAG)) {
      std::cout << ostrivane::SERVICE_USAGE;
      return EXIT_SUCCESS;
    }
    if (!command_line.operands().empty()) {
      throw ostrivane::UsageError("unexpected argument " + command_line.operands().front());
    }
    settings = ostrivane::read_service_settings(command_line);
  } catch (const ostrivane::UsageError& error) {
    std::cerr << "ostrivane: " << error.what() << "\n" << ostrivane::SERVICE_USAGE;
    return USAGE_ERROR;
  }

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
  ostrivane::Console progress(std::cerr);
  ostrivane::Backend backend;
  try {
    backend = ostrivane::load_backend(ostrivane::model_directory_candidates(), console);
    if (backend.db) {
      backend.backups = std::make_unique<ostrivane::Backups>(
          *backend.db,
          ostrivane::BackupSettings{
              settings.backup_folder.value_or(
                  ostrivane::default_backup_folder(ostrivane::Environment::system())),
              settings.backup_interval, settings.scheduled_backups},
          progress);
    }
  } catch (const std::exception& failure) {
    std::cerr << "Start-up failed: " << failure.what() << std::endl;
    return EXIT_FAILURE;
  }

  const ostrivane::Application app(
      backend, console, ostrivane::AccessPolicy(settings.listening_wide, settings.origins));
  ostrivane::http::Server server(
      [&app](ostrivane::http::Request& request) { return app.handle(request); },
      &ostrivane::Application::refusal);
  std::string listening;
  bool page_reachable = false;
  for (const std::string& address : settings.addresses) {
    const bool required = &address == &settings.addresses.front();
    try {
      server.listen(address, settings.port);
      listening += (listening.empty() ? "" : " and ") + url_of(address, settings.port);
      page_reachable = page_reachable || reached_as_localhost(address);
    } catch (const std::exception& failure) {
      if (required) {
        std::cerr << "Start-up failed: cannot listen on " << url_of(address, settings.port)
                  << " (" << failure.what() << ")" << std::endl;
        return EXIT_FAILURE;
      }
      std::cerr << "Warning: not listening on " << url_of(address, settings.port) << " ("
                << failure.what() << ")" << std::endl;
    }
  }
  std::cerr << ostrivane::APP_TITLE << " listening on " << listening << std::endl;
  if (page_reachable) {
    std::cerr << "Open http://localhost:" << settings.port << "/app" << std::endl;
  }
  if (settings.listening_wide) {
    std::cerr << "Warning: any host that reaches this address may read and write the memory "
                 "through the chat API (GET /recents, POST /search, /suggest and /ingest)"
              << std::endl;
  }

  // The store's quick check reads the whole database, seconds for a large one from disk, so it
  // runs once the service answers, writes waiting for it; damage found ends the service. Stores
  // written before the keyword index, or before conversations were embedded as windows, are
  // brought up to date meanwhile (their writes waiting for the check too), searches using what
  // is there.
  // Backups read the store as it is: one written before the check finished is still a copy of
  // what the service answers from.
  if (backend.backups) backend.backups->start();
  std::atomic<bool> damaged = false;
  std::jthread check;
  std::jthread migration;
  if (backend.db) {
    check = std::jthread([&](std::stop_token stop) {
      try {
        backend.db->check_store(stop);
      } catch (const std::exception& failure) {
        progress.line(std::string("Stopping: ") + failure.what());
        damaged = true;
        request_stop(0);
      }
    });
    migration = std::jthread([&](std::stop_token stop) {
      try {
        backend.db->migrate(progress, stop);
      } catch (const std::exception& failure) {
        progress.line(std::string("Bringing stored conversations up to date stopped: ") +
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
  check.request_stop();
  migration.request_stop();
  check = {};
  migration = {};
  return damaged ? EXIT_FAILURE : EXIT_SUCCESS;
}
