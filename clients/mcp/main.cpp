// ostrivane-mcp [--port N]: an MCP server over standard input and output that lets an AI assistant
// search and read the conversations stored in the Ostrivane service on this machine.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "mcp/json_rpc.h"
#include "mcp/line_reader.h"
#include "mcp/memory_service.h"
#include "mcp/session.h"
#include "service_client/service_client.h"

namespace {

constexpr std::string_view USAGE =
    "usage: ostrivane-mcp [--port N]\n"
    "An MCP server over standard input and output for the Ostrivane service on this machine.\n"
    "  --port N  the service's port on 127.0.0.1 (OSTRIVANE_PORT), 8000 by default\n";

constexpr int USAGE_ERROR = 2;

// The longest message read; longer lines are refused without being held in memory. Tool calls
// are short, so this leaves wide room.
constexpr std::size_t MAX_MESSAGE_BYTES = 4 * 1024 * 1024;

// Writes all of `text` to `fd`; false when the reader has gone.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  try {
    const ostrivane::CommandLine command_line(std::vector<std::string_view>(argv + 1, argv + argc),
                                              {ostrivane::PORT_SETTING}, {"--help"});
    if (command_line.has("--help")) {
      std::cout << USAGE;
      return 0;
    }
    if (!command_line.operands().empty()) {
      throw ostrivane::UsageError("unexpected argument " + command_line.operands().front());
    }
    port = ostrivane::read_port(command_line);
  } catch (const ostrivane::UsageError& error) {
    std::cerr << "ostrivane-mcp: " << error.what() << '\n' << USAGE;
    return USAGE_ERROR;
  }
  // Standard output belongs to the protocol alone: keep it on a descriptor of its own and point
  // descriptor 1 at standard error, so that nothing a library prints can corrupt the stream.
  const int protocol_out = ::dup(STDOUT_FILENO);
  if (protocol_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("ostrivane-mcp: cannot set up standard output");
    return 1;
  }
  // A client that closes the pipe ends the session through write's error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  std::cerr << "ostrivane-mcp: MCP over standard input and output, for the service on "
            << ostrivane::client::SERVICE_HOST << ':' << port << std::endl;

  ostrivane::mcp::LineReader reader(STDIN_FILENO, MAX_MESSAGE_BYTES);
  ostrivane::mcp::Session session(port);
  ostrivane::mcp::Line line;
  while (reader.next(line)) {
    if (!line.too_long && line.text.find_first_not_of(" \t") == std::string::npos) continue;
    const auto response = session.answer(line.text, line.too_long);
    if (response && !write_all(protocol_out, ostrivane::mcp::serialize(*response) + "\n")) {
      std::cerr << "ostrivane-mcp: standard output closed; ending" << std::endl;
      return 0;
    }
  }
  return 0;
}
