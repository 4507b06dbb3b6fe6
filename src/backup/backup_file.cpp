#include "backup/backup_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backup/backup_rotation.h"

namespace ostrivane {
namespace {

constexpr std::size_t CHUNK = 1 << 16;
// zlib's window bits with 16 added: a gzip header and trailer around the deflate stream.
constexpr int GZIP_WINDOW_BITS = 15 + 16;
constexpr int MEMORY_LEVEL = 8;

BackupFailed failure(const std::filesystem::path& file, const char* doing, int error) {
  return BackupFailed(std::string(doing) + " " + file.string() + ": " + std::strerror(error));
}

void write_all(int fd, const unsigned char* bytes, std::size_t size, const std::filesystem::path& file) {
  while (size > 0) {
    const ssize_t done = ::write(fd, bytes, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      throw failure(file, "cannot write", errno);
    }
    bytes += done;
    size -= static_cast<std::size_t>(done);
  }
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw failure(folder, "cannot open", errno);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) throw failure(folder, "cannot flush", error);
}

}  // namespace

struct BackupWriter::Stream {
  z_stream z{};
  std::array<unsigned char, CHUNK> out{};
};

BackupWriter::BackupWriter(const std::filesystem::path& folder, const std::string& name)
    : folder_(folder), partial_(folder / partial_file_name(name)), final_(folder / name),
      stream_(std::make_unique<Stream>()) {
  fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) throw failure(partial_, "cannot create", errno);
  if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(fd_);
    ::unlink(partial_.c_str());
    throw BackupFailed("cannot start compressing " + partial_.string());
  }
}

BackupWriter::~BackupWriter() {
  deflateEnd(&stream_->z);
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(partial_.c_str());
}

void BackupWriter::drain(int flush) {
  z_stream& z = stream_->z;
  int status = Z_OK;
  do {
    z.next_out = stream_->out.data();
    z.avail_out = static_cast<uInt>(stream_->out.size());
    status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR) throw BackupFailed("cannot compress " + partial_.string());
    const std::size_t produced = stream_->out.size() - z.avail_out;
    write_all(fd_, stream_->out.data(), produced, partial_);
    written_ += produced;
  } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
}

void BackupWriter::write(std::string_view bytes) {
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  drain(Z_NO_FLUSH);
}

std::uint64_t BackupWriter::commit() {
  drain(Z_FINISH);
  if (::fsync(fd_) != 0) throw failure(partial_, "cannot flush", errno);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) throw failure(partial_, "cannot close", errno);
  if (::rename(partial_.c_str(), final_.c_str()) != 0) throw failure(final_, "cannot rename to", errno);
  committed_ = true;
  sync_folder(folder_);
  return written_;
}

void read_backup_lines(const std::filesystem::path& file,
                       const std::function<void(std::string_view)>& line) {
  gzFile in = gzopen(file.c_str(), "rb");
  if (!in) throw failure(file, "cannot open", errno ? errno : ENOMEM);
  std::string pending;
  std::array<char, CHUNK> buffer{};
  try {
    for (;;) {
      const int got = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
      if (got < 0) {
        int code = 0;
        const char* message = gzerror(in, &code);
        throw BackupFailed("cannot read " + file.string() + ": " + message);
      }
      if (got == 0) break;
      std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
      for (std::size_t end = piece.find('\n'); end != std::string_view::npos; end = piece.find('\n')) {
        if (pending.empty()) {
          line(piece.substr(0, end));
        } else {
          pending.append(piece.substr(0, end));
          line(pending);
          pending.clear();
        }
        piece.remove_prefix(end + 1);
      }
      pending.append(piece);
    }
    // A stream that ends before its trailer reads as its end, with Z_BUF_ERROR behind it.
    int code = 0;
    const char* message = gzerror(in, &code);
    if (code != Z_OK) throw BackupFailed("cannot read " + file.string() + ": " + message);
  } catch (...) {
    gzclose(in);
    throw;
  }
  gzclose(in);
  if (!pending.empty()) line(pending);
}

}  // namespace ostrivane
