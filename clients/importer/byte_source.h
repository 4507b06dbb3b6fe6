// Sequential bytes of one conversations file: a plain file, a gzip-compressed one (a backup of the
// service's), or a member of a zip archive read without extracting it.
#ifndef OSTRIVANE_IMPORTER_BYTE_SOURCE_H_
#define OSTRIVANE_IMPORTER_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zip;

namespace ostrivane::importer {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buffer`; returns how many, 0 at the end. Throws ExportError
  // when reading fails.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // The number of bytes the source holds in all, for progress.
  virtual std::uint64_t size() const = 0;
};

// The conversations files that one path on the command line stands for. Not thread-safe.
class ExportFile {
 public:
  // Opens `path`. A zip archive (recognised by its signature, whatever its name) stands for its
  // members named conversations.json or conversations-NNN.json, prod-grok-backend.json, or
  // MyActivity.json in a folder whose path names Gemini or Bard, in any folder, or, when it has
  // none, its members ending in .jsonl; a gzip file (recognised by its signature) stands for
  // what it holds; any other file stands for itself. Throws ExportError when
  // the file cannot be opened or a zip archive holds no such member.
  explicit ExportFile(std::string path);
  ~ExportFile();
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  // The conversations files: the path itself, or "ARCHIVE:MEMBER" for each member.
  const std::vector<std::string>& part_names() const { return part_names_; }

  // Opens part `index` for reading from its start, holding a bounded buffer whatever its size.
  // The source must not outlive this object. Throws ExportError.
  std::unique_ptr<ByteSource> open(std::size_t index);

 private:
  std::string path_;
  ::zip* archive_ = nullptr;
  bool gzip_ = false;
  std::vector<std::uint64_t> members_;
  std::vector<std::string> part_names_;
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_BYTE_SOURCE_H_
