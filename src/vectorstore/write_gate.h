// Holds a store's writes back until its database is known sound, and refuses
// them once it is known damaged, so that a check running after the store has
// opened never lets a write into a damaged file.
//
// Thread-safe.

#ifndef OSTRIVANE_VECTORSTORE_WRITE_GATE_H_
#define OSTRIVANE_VECTORSTORE_WRITE_GATE_H_

#include <condition_variable>
#include <mutex>
#include <string>

namespace ostrivane::vectorstore {

class WriteGate {
 public:
  // Held until open() or close().
  WriteGate() = default;

  // Returns once the gate is open; throws StoreError with the reason given
  // to close() once it is closed, at once when it is already.
  void pass() const;

  // Lets every write through from now on. Does nothing once closed.
  void open();

  // Refuses every write from now on with StoreError(reason).
  void close(std::string reason);

 private:
  enum class State { held, open, closed };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  State state_ = State::held;
  std::string reason_;
};

}  // namespace ostrivane::vectorstore

#endif  // OSTRIVANE_VECTORSTORE_WRITE_GATE_H_
