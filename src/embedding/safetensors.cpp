#include "embedding/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>
#include <nlohmann/json.hpp>

#include "embedding/model_load_error.h"

namespace ostrivane {
namespace {

static_assert(std::endian::native == std::endian::little,
              "tensors are read in place as little-endian values");

// Bytes per element, or 0 for a dtype this reader does not know.
std::size_t element_size(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") {
    return 1;
  }
  return 0;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Values read between two releases of mapped memory: 1 MiB.
constexpr std::size_t PIECE_FLOATS = std::size_t{1} << 18;

bool whole_numbers(const nlohmann::json& list) {
  return list.is_array() && std::all_of(list.begin(), list.end(), [](const nlohmann::json& x) {
           return x.is_number_integer();
         });
}

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& file) : path_(file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("cannot open: ") + std::strerror(errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    fail(std::string("cannot stat: ") + std::strerror(error));
  }
  mapping_size_ = static_cast<std::size_t>(status.st_size);
  if (mapping_size_ < 8) {
    ::close(fd);
    fail("is too short to hold a header");
  }
  void* mapping = ::mmap(nullptr, mapping_size_, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) fail(std::string("cannot map: ") + std::strerror(error));
  mapping_ = mapping;

  try {
    const auto* bytes = static_cast<const std::byte*>(mapping_);
    std::uint64_t header_size = 0;
    std::memcpy(&header_size, bytes, sizeof header_size);
    if (header_size > mapping_size_ - 8) fail("is truncated: its header runs past the end");
    const char* header_begin = reinterpret_cast<const char*>(bytes + 8);
    const std::span<const std::byte> data(bytes + 8 + header_size, mapping_size_ - 8 - header_size);

    nlohmann::json header;
    try {
      header = nlohmann::json::parse(header_begin, header_begin + header_size);
    } catch (const nlohmann::json::exception& e) {
      fail(std::string("has a header that is not JSON: ") + e.what());
    }
    if (!header.is_object()) fail("has a header that is not a JSON object");
    for (const auto& [name, entry] : header.items()) {
      if (name == "__metadata__") continue;
      Tensor tensor;
      std::uint64_t begin = 0;
      std::uint64_t end = 0;
      try {
        // nlohmann converts a fractional or huge number to an integer type
        // without a range check, so only whole numbers are let through.
        if (!whole_numbers(entry.at("shape")) || !whole_numbers(entry.at("data_offsets"))) {
          fail("tensor " + name + " has a shape or data offsets that are not whole numbers");
        }
        tensor.dtype = entry.at("dtype").get<std::string>();
        tensor.shape = entry.at("shape").get<std::vector<std::int64_t>>();
        const auto offsets = entry.at("data_offsets").get<std::vector<std::uint64_t>>();
        if (offsets.size() != 2) fail("tensor " + name + " does not have two data offsets");
        begin = offsets[0];
        end = offsets[1];
      } catch (const nlohmann::json::exception& e) {
        fail("tensor " + name + " is described badly: " + e.what());
      }
      const std::size_t size = element_size(tensor.dtype);
      if (size == 0) fail("tensor " + name + " has unknown dtype " + tensor.dtype);
      std::uint64_t expected = size;
      for (std::int64_t dimension : tensor.shape) {
        if (dimension < 0 ||
            __builtin_mul_overflow(expected, static_cast<std::uint64_t>(dimension), &expected)) {
          fail("tensor " + name + " has an impossible shape " + shape_text(tensor.shape));
        }
      }
      if (begin > end || end > data.size()) {
        fail("is truncated or corrupt: tensor " + name + " lies outside the file");
      }
      if (end - begin != expected) {
        fail("tensor " + name + " holds " + std::to_string(end - begin) + " bytes, not the " +
             std::to_string(expected) + " its dtype and shape call for");
      }
      tensor.bytes = data.subspan(begin, end - begin);
      tensors_.emplace(name, std::move(tensor));
    }
  } catch (...) {
    ::munmap(mapping_, mapping_size_);
    throw;
  }
}

SafetensorsFile::~SafetensorsFile() { ::munmap(mapping_, mapping_size_); }

void SafetensorsFile::read_f32_pieces(
    std::string_view name, const std::vector<std::int64_t>& shape,
    const std::function<void(std::size_t, std::span<const float>)>& consume) const {
  const auto found = tensors_.find(name);
  if (found == tensors_.end()) fail("lacks tensor " + std::string(name));
  const Tensor& tensor = found->second;
  if (tensor.dtype != "F32") {
    fail("tensor " + std::string(name) + " is " + tensor.dtype + ", not F32");
  }
  if (tensor.shape != shape) {
    fail("tensor " + std::string(name) + " has shape " + shape_text(tensor.shape) +
         ", expected " + shape_text(shape));
  }
  const std::size_t count = tensor.bytes.size() / sizeof(float);
  // Copied out rather than read in place: the header may put a tensor at any byte offset.
  std::vector<float> piece(std::min(count, PIECE_FLOATS));
  for (std::size_t begin = 0; begin < count; begin += PIECE_FLOATS) {
    const std::size_t size = std::min(PIECE_FLOATS, count - begin);
    const auto bytes = tensor.bytes.subspan(begin * sizeof(float), size * sizeof(float));
    std::memcpy(piece.data(), bytes.data(), bytes.size());
    const std::span<const float> values(piece.data(), size);
    // The encoder's kernels assume finite inputs; a NaN weight would poison every embedding.
    if (!std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); })) {
      fail("tensor " + std::string(name) + " holds a value that is not finite");
    }
    consume(begin, values);
    release(bytes);
  }
}

std::vector<float> SafetensorsFile::read_f32(std::string_view name,
                                             const std::vector<std::int64_t>& shape) const {
  std::vector<float> values;
  read_f32_pieces(name, shape, [&](std::size_t offset, std::span<const float> piece) {
    // The shape has been checked against the tensor's bytes by now.
    if (offset == 0) {
      values.reserve(static_cast<std::size_t>(std::accumulate(
          shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>())));
    }
    values.insert(values.end(), piece.begin(), piece.end());
  });
  return values;
}

void SafetensorsFile::release(std::span<const std::byte> bytes) const {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes.size()) / page * page;
  // The mapping is private and never written, so dropping its pages loses
  // nothing: they would read back from the file.
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void SafetensorsFile::fail(std::string_view what) const {
  throw ModelLoadError(path_.string() + " " + std::string(what));
}

}  // namespace ostrivane
