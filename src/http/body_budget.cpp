#include "http/body_budget.h"

#include <utility>

namespace ostrivane::http {

bool BodyBudget::try_take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    if (bytes > capacity_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyReservation::grow_to(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (!budget_ || !budget_->try_take(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void BodyReservation::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  bytes_ = 0;
}

}  // namespace ostrivane::http
