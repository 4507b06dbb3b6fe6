// The reader of safetensors files, in which the model's weights come.

#ifndef OSTRIVANE_EMBEDDING_SAFETENSORS_H_
#define OSTRIVANE_EMBEDDING_SAFETENSORS_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivane {

// A safetensors file mapped read-only into memory: an 8-byte little-endian
// header length, a JSON header describing each tensor, then the raw
// little-endian tensor bytes.
//
// Not copyable. Immutable after construction, so any number of threads may
// read it at once.
class SafetensorsFile {
 public:
  // Maps `file` and checks its header: valid JSON, and every tensor's byte
  // range inside the file and of the size its dtype and shape call for.
  // Throws ModelLoadError naming the file (and the tensor, if one is at fault).
  explicit SafetensorsFile(const std::filesystem::path& file);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  // Reads the F32 tensor `name` in row-major order, after checking that it
  // exists, is F32, has exactly `shape` and holds only finite values, as
  // consecutive pieces of at most 2^18 values: consume(offset, piece) gets
  // the values from element `offset` on, in a buffer that lives for the call
  // only. The mapped memory of each piece is given back to the system once it
  // is consumed, so that converting a model never holds the whole file.
  // Throws ModelLoadError naming the file and the tensor otherwise (some
  // pieces may have been consumed by then); passes on what `consume` throws.
  void read_f32_pieces(std::string_view name, const std::vector<std::int64_t>& shape,
                       const std::function<void(std::size_t, std::span<const float>)>& consume) const;

  // A copy of the F32 tensor `name`, read as read_f32_pieces() reads it.
  std::vector<float> read_f32(std::string_view name, const std::vector<std::int64_t>& shape) const;

 private:
  struct Tensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> bytes;
  };

  [[noreturn]] void fail(std::string_view what) const;
  // Gives back the memory of the mapped pages wholly inside `bytes`.
  void release(std::span<const std::byte> bytes) const;

  std::filesystem::path path_;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::map<std::string, Tensor, std::less<>> tensors_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_SAFETENSORS_H_
