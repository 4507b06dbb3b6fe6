#include "vectorstore/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vectorstore/record.h"

namespace ostrivane::vectorstore {
namespace {

constexpr char LOCK_FILE[] = "store.lock";

// The process id the holder recorded, or empty when none can be read (the
// holder may not have written it yet).
std::string recorded_holder(int fd) {
  char text[32] = {};
  const ssize_t size = pread(fd, text, sizeof text - 1, 0);
  if (size <= 0) return {};
  std::string holder(text, static_cast<std::size_t>(size));
  while (!holder.empty() && holder.back() == '\n') holder.pop_back();
  return holder.find_first_not_of("0123456789") == std::string::npos ? holder : std::string();
}

}  // namespace

StoreLock::StoreLock(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / LOCK_FILE;
  fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw StoreError("the store " + dir.string() + " cannot be written by this user: opening " +
                     file.string() + ": " + std::strerror(errno));
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const std::string holder = recorded_holder(fd_);
    close(fd_);
    if (error == EWOULDBLOCK) {
      throw StoreError("the store " + dir.string() + " is in use by " +
                       (holder.empty() ? "another process" : "process " + holder) +
                       ", which holds " + file.string() +
                       "; one process at a time may open a store");
    }
    throw StoreError("locking " + file.string() + ": " + std::strerror(error));
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd_, 0) != 0 ||
      pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    close(fd_);
    throw StoreError("writing " + file.string() + ": " + std::strerror(error));
  }
}

StoreLock::~StoreLock() { close(fd_); }

}  // namespace ostrivane::vectorstore
