// The memory that request bodies may hold across all connections, and one connection's share of it.

#ifndef OSTRIVANE_HTTP_BODY_BUDGET_H_
#define OSTRIVANE_HTTP_BODY_BUDGET_H_

#include <atomic>
#include <cstddef>

namespace ostrivane::http {

// The bytes of request bodies that all connections together may hold. Thread-safe; O(1).
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  // Takes `bytes` from the budget and returns true, or returns false and takes nothing.
  bool try_take(std::size_t bytes);
  // Gives back bytes taken earlier.
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_ = 0;
};

// Bytes held from a BodyBudget, given back on destruction or release(). Movable, not copyable;
// the budget must outlive it.
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(BodyBudget& budget) : budget_(&budget) {}
  BodyReservation(BodyReservation&& other) noexcept { *this = std::move(other); }
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  ~BodyReservation() { release(); }

  // Grows the reservation to `bytes` in total; false, keeping what it had, when the budget is spent.
  bool grow_to(std::size_t bytes);
  void release();
  std::size_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace ostrivane::http

#endif  // OSTRIVANE_HTTP_BODY_BUDGET_H_
