#include "base/console.h"

#include <iostream>

namespace ostrivane {

Console::Console(std::ostream& out) : out_(out) {}

Console& Console::standard() {
  static Console console(std::cout);
  return console;
}

void Console::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << '\n';
  out_.flush();
}

void Console::lines(std::string_view lines) {
  if (lines.empty()) return;
  std::lock_guard lock(mutex_);
  out_ << lines;
  out_.flush();
}

}  // namespace ostrivane
