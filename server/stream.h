#pragma once
// Byte streams a hook may hand over as a reply body (THttpConnection's
// DocStream, for SendStreamReply and hgSendStream): a file or bytes in
// memory, or a stream of its own. The connection reads such a stream through
// its block buffer; its own replies (files, ranges, text) go to the socket
// layer as pieces instead (server/reply_body.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

namespace orvel::server {

enum class SeekOrigin { Begin, Current, End };

// A positioned byte stream. Seek never checks bounds: a position before the
// start or past the end is kept, and reading there gives 0 bytes. Errors of
// the system are thrown as std::system_error.
class TStream {
 public:
  virtual ~TStream() = default;

  // Copies up to `count` bytes from the position on and advances the
  // position by the number copied, which is returned (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes `count` bytes at the position and advances it; returns the number
  // written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position to `offset` counted from `origin`; returns it.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t Size() = 0;

  int64_t Position() { return Seek(0, SeekOrigin::Current); }
};

// A stream over an open file descriptor that it owns. Reads and writes go
// through pread/pwrite at the stream's own position, so the descriptor's
// offset is never used and the descriptor can also feed sendfile(2).
class TFileStream final : public TStream {
 public:
  explicit TFileStream(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // For a file whose size the caller has just read with fstat: Size answers
  // from it until the stream itself writes.
  TFileStream(platform::UniqueFd fd, int64_t known_size) : fd_(std::move(fd)), known_size_(known_size) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  // The file's current size (fstat).
  int64_t Size() override;

  int Handle() const { return fd_.Get(); }

 private:
  platform::UniqueFd fd_;
  int64_t position_ = 0;
  int64_t known_size_ = -1;
};

// A stream over bytes in memory. Writing past the end grows the data, filling
// a gap with NUL bytes; nothing is read or written at a negative position.
class TMemoryStream final : public TStream {
 public:
  explicit TMemoryStream(std::string data = {}) : data_(std::move(data)) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  const std::string& Data() const { return data_; }
  // Replaces the contents and rewinds, keeping the buffer's capacity.
  void Assign(std::string_view data) {
    data_.assign(data);
    position_ = 0;
  }

 private:
  std::string data_;
  int64_t position_ = 0;
};

// The position `offset` from `origin`, computed with two's-complement
// wrap-around so that no offset can overflow; streams use it for Seek.
int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, SeekOrigin origin);

}  // namespace orvel::server
