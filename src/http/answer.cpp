#include "http/answer.h"

#include <iostream>

namespace ostrivane::http {
namespace {

void report_failure(std::string_view what) {
  std::cerr << (std::string("Internal Server Error: ") + std::string(what) + "\n") << std::flush;
}

}  // namespace

Answer answer_or_refuse(const std::function<Answer()>& handle, const Refusal& refuse) {
  try {
    return handle();
  } catch (const std::exception& failure) {
    report_failure(failure.what());
  } catch (...) {
    report_failure("a failure that is not a std::exception");
  }
  return refuse(500);
}

}  // namespace ostrivane::http
