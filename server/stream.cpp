/*
 * Implements positioned byte streams over a file descriptor and over a string in memory. Both keep
 * their own position, which Read and Write advance by the bytes moved and Seek sets through
 * SeekTarget without a bounds check. Read and Write therefore test the position first and move
 * nothing at a negative one. System errors of the file stream leave as exceptions built from
 * errno.
 */
#include "server/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvel::server {
namespace {

[[noreturn]] void ThrowSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, SeekOrigin origin) {
  // The sum is made unsigned because signed overflow is undefined: position 10 with offset -3 adds
  // 2^64 - 3 and wraps to 7.
  const auto base = origin == SeekOrigin::Begin     ? uint64_t{0}
                    : origin == SeekOrigin::Current ? static_cast<uint64_t>(position)
                                                    : static_cast<uint64_t>(size);
  return static_cast<int64_t>(base + static_cast<uint64_t>(offset));
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0) return 0;
  for (;;) {
    const ssize_t got = ::pread(fd_.Get(), buffer, static_cast<size_t>(count), position_);
    // May be less than `count`, so a caller that needs every byte must loop.
    if (got >= 0) {
      position_ += got;
      return got;
    }
    // A call interrupted by a signal moved no bytes, so it is repeated at the same position.
    if (errno != EINTR) ThrowSystemError("pread");
  }
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0) return 0;
  for (;;) {
    const ssize_t put = ::pwrite(fd_.Get(), buffer, static_cast<size_t>(count), position_);
    if (put >= 0) {
      // The write may have grown the file, so the size given at construction is dropped and Size
      // asks fstat from now on.
      known_size_ = -1;
      position_ += put;
      return put;
    }
    if (errno != EINTR) ThrowSystemError("pwrite");
  }
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  // Other origins do not need the size, so they skip the fstat and its possible failure.
  const int64_t size = origin == SeekOrigin::End ? Size() : 0;
  position_ = SeekTarget(position_, size, offset, origin);
  return position_;
}

int64_t TFileStream::Size() {
  if (known_size_ >= 0) return known_size_;
  struct stat info {};
  if (::fstat(fd_.Get(), &info) != 0) ThrowSystemError("fstat");
  return info.st_size;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const auto size = static_cast<int64_t>(data_.size());
  if (position_ < 0 || count <= 0 || position_ >= size) return 0;
  // With 10 bytes, position 8 and count 5, 2 bytes are copied.
  const int64_t copied = std::min(count, size - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(copied));
  position_ += copied;
  return copied;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0) return 0;
  const auto start = static_cast<size_t>(position_);
  const auto length = static_cast<size_t>(count);
  // Grows only when needed, so a write inside the data never shortens it. Size 3, position 5 and
  // count 2 give 7 bytes, with NULs at 3 and 4.
  if (data_.size() < start + length) data_.resize(start + length, '\0');
  std::memcpy(data_.data() + start, buffer, length);
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  position_ = SeekTarget(position_, Size(), offset, origin);
  return position_;
}

}  // namespace orvel::server
