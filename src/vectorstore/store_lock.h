// The lock that keeps a store to one process at a time.

#ifndef OSTRIVANE_VECTORSTORE_STORE_LOCK_H_
#define OSTRIVANE_VECTORSTORE_STORE_LOCK_H_

#include <filesystem>

namespace ostrivane::vectorstore {

// An exclusive lock on a store directory, held from construction to
// destruction: flock() on the file "store.lock" inside it, which records the
// holder's process id. The kernel releases the lock when the holder closes it
// or dies, however it dies, so a lock is never left stale; the recorded id
// only names the holder in a refusal.
//
// The lock belongs to this object, not to the process: a second StoreLock on
// the same directory is refused in the same process too. Not copyable.
class StoreLock {
 public:
  // Takes the lock on `dir`, which must exist, creating the lock file when
  // missing. Never waits. Throws StoreError naming the directory when another
  // holder has the lock (with the holder's process id when recorded), and
  // when the lock file cannot be created or opened for writing (naming the
  // system's reason, as for a directory or file this user may not write).
  explicit StoreLock(const std::filesystem::path& dir);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  int fd_ = -1;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_STORE_LOCK_H_
