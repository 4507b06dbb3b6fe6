#include "importer/byte_source.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "importer/export_errors.h"

namespace ostrivane::importer {
namespace {

constexpr std::string_view ZIP_SIGNATURE("PK\x03\x04", 4);
constexpr std::string_view GZIP_SIGNATURE("\x1f\x8b", 2);

class PlainFile : public ByteSource {
 public:
  explicit PlainFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
    if (!file_) throw ExportError(path + ": " + std::strerror(errno));
    if (std::fseek(file_, 0, SEEK_END) == 0) {
      const long end = std::ftell(file_);
      size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    std::rewind(file_);
  }
  ~PlainFile() override { std::fclose(file_); }

  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t got = std::fread(buffer, 1, size, file_);
    if (got == 0 && std::ferror(file_)) throw ExportError(path_ + ": read error");
    return got;
  }
  std::uint64_t size() const override { return size_; }

 private:
  std::string path_;
  std::FILE* file_;
  std::uint64_t size_ = 0;
};

class ZipMember : public ByteSource {
 public:
  ZipMember(zip_t* archive, std::uint64_t index, std::string name) : name_(std::move(name)) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) size_ = stat.size;
    file_ = zip_fopen_index(archive, index, 0);
    if (!file_) throw ExportError(name_ + ": " + zip_strerror(archive));
  }
  ~ZipMember() override { zip_fclose(file_); }

  std::size_t read(char* buffer, std::size_t size) override {
    const zip_int64_t got = zip_fread(file_, buffer, size);
    if (got < 0) throw ExportError(name_ + ": " + zip_file_strerror(file_));
    return static_cast<std::size_t>(got);
  }
  std::uint64_t size() const override { return size_; }

 private:
  std::string name_;
  zip_file_t* file_;
  std::uint64_t size_ = 0;
};

std::string_view base_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A gzip-compressed file, the service's own backups among them, read as what it holds.
class GzipFile : public ByteSource {
 public:
  explicit GzipFile(const std::string& path) : path_(path) {
    std::error_code ignored;
    size_ = std::filesystem::file_size(path, ignored);
    file_ = gzopen(path.c_str(), "rb");
    if (!file_) throw ExportError(path + ": " + std::strerror(errno ? errno : ENOMEM));
    gzbuffer(file_, 1 << 16);
  }
  ~GzipFile() override { gzclose(file_); }

  std::size_t read(char* buffer, std::size_t size) override {
    const int got = gzread(file_, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
    int code = Z_OK;
    const char* message = gzerror(file_, &code);
    // A stream cut off before its trailer ends with Z_BUF_ERROR rather than a failed read.
    if (got < 0 || (got == 0 && code != Z_OK)) throw ExportError(path_ + ": " + message);
    return static_cast<std::size_t>(got);
  }
  // The compressed size: progress runs past it, by the ratio of compression.
  std::uint64_t size() const override { return size_; }

 private:
  std::string path_;
  gzFile file_;
  std::uint64_t size_ = 0;
};

// conversations.json or conversations-NNN.json, in any folder.
bool is_conversations_member(std::string_view name) {
  constexpr std::string_view STEM = "conversations";
  constexpr std::string_view EXTENSION = ".json";
  name = base_name(name);
  if (!name.starts_with(STEM) || !name.ends_with(EXTENSION)) return false;
  std::string_view middle = name.substr(STEM.size(), name.size() - STEM.size() - EXTENSION.size());
  if (middle.empty()) return true;
  if (!middle.starts_with('-') || middle.size() == 1) return false;
  middle.remove_prefix(1);
  return std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The conversations of each platform's export: ChatGPT's and Claude's conversations.json, the
// Gemini Apps activity of a Google Takeout (Takeout/My Activity/Gemini Apps/MyActivity.json: a
// Takeout of several products holds a MyActivity.json for each) and Grok's
// prod-grok-backend.json.
bool is_export_member(std::string_view name) {
  if (is_conversations_member(name)) return true;
  if (base_name(name) == "prod-grok-backend.json") return true;
  const std::string_view folder = name.substr(0, name.size() - base_name(name).size());
  return base_name(name) == "MyActivity.json" &&
         (folder.find("Gemini") != std::string_view::npos || folder.find("Bard") != std::string_view::npos);
}

bool is_json_lines_member(std::string_view name) { return name.ends_with(".jsonl"); }

bool starts_with_signature(const std::string& path, std::string_view signature) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw ExportError(path + ": " + std::strerror(errno));
  char head[8] = {};
  const std::size_t got = std::fread(head, 1, signature.size(), file);
  std::fclose(file);
  return got == signature.size() && std::memcmp(head, signature.data(), signature.size()) == 0;
}

}  // namespace

ExportFile::ExportFile(std::string path) : path_(std::move(path)) {
  if (!starts_with_signature(path_, ZIP_SIGNATURE)) {
    gzip_ = starts_with_signature(path_, GZIP_SIGNATURE);
    part_names_.push_back(path_);
    return;
  }
  int error = 0;
  archive_ = zip_open(path_.c_str(), ZIP_RDONLY, &error);
  if (!archive_) {
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    const std::string message = path_ + ": " + zip_error_strerror(&details);
    zip_error_fini(&details);
    throw ExportError(message);
  }
  for (bool (*wanted)(std::string_view) : {is_export_member, is_json_lines_member}) {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
      if (name && wanted(name)) {
        members_.push_back(static_cast<std::uint64_t>(i));
        part_names_.push_back(path_ + ":" + name);
      }
    }
    if (!members_.empty()) return;
  }
  zip_close(archive_);
  archive_ = nullptr;
  throw ExportError(path_ +
                    ": the archive holds no conversations.json, Gemini Apps MyActivity.json, "
                    "prod-grok-backend.json or .jsonl file");
}

ExportFile::~ExportFile() {
  if (archive_) zip_discard(archive_);
}

std::unique_ptr<ByteSource> ExportFile::open(std::size_t index) {
  if (gzip_) return std::make_unique<GzipFile>(path_);
  if (!archive_) return std::make_unique<PlainFile>(path_);
  return std::make_unique<ZipMember>(archive_, members_.at(index), part_names_.at(index));
}

}  // namespace ostrivane::importer
