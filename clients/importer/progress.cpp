#include "importer/progress.h"

#include <algorithm>

namespace ostrivane::importer {
namespace {

constexpr int BAR_WIDTH = 30;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

// "1 conversation", "2 conversations".
std::string conversations_text(std::uint64_t records) {
  return std::to_string(records) + (records == 1 ? " conversation" : " conversations");
}

int percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
}

}  // namespace

void Progress::start(const std::string& name, std::uint64_t total) {
  name_ = name;
  total_ = total;
  last_tenth_ = 0;
  last_draw_ = {};
  if (!terminal_) out_ << "reading " << name_ << '\n' << std::flush;
}

void Progress::update(std::uint64_t done, std::uint64_t records) {
  if (terminal_) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < REDRAW_INTERVAL) return;
    last_draw_ = now;
    draw(done, records);
    return;
  }
  const int tenth = percent(done, total_) / 10;
  if (tenth <= last_tenth_) return;
  last_tenth_ = tenth;
  out_ << name_ << ": " << tenth * 10 << "% (" << conversations_text(records) << ")\n" << std::flush;
}

void Progress::finish(std::uint64_t records) {
  if (terminal_) {
    draw(total_, records);
    out_ << '\n' << std::flush;
  } else {
    out_ << name_ << ": done (" << conversations_text(records) << ")\n" << std::flush;
  }
}

void Progress::draw(std::uint64_t done, std::uint64_t records) {
  const int filled = percent(done, total_) * BAR_WIDTH / 100;
  out_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
       << std::string(static_cast<std::size_t>(BAR_WIDTH - filled), ' ') << "] " << percent(done, total_)
       << "% " << conversations_text(records) << "  " << name_ << "\x1b[K" << std::flush;
}

}  // namespace ostrivane::importer
