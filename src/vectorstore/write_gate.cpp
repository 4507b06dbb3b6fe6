#include "vectorstore/write_gate.h"

#include "vectorstore/record.h"

namespace ostrivane::vectorstore {

void WriteGate::pass() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return state_ != State::held; });
  if (state_ == State::closed) throw StoreError(reason_);
}

void WriteGate::open() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::held) state_ = State::open;
  }
  changed_.notify_all();
}

void WriteGate::close(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    state_ = State::closed;
    reason_ = std::move(reason);
  }
  changed_.notify_all();
}

}  // namespace ostrivane::vectorstore
