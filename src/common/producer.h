// Bytes another party (a child process) is still producing, for a reader
// that follows them as they come: a pipe read to its end, or a file being
// written, read by offset up to what is written so far, which may stop
// short and hand the rest over to a pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tamberlo {

class Producer {
public:
  // Letting go stops the producer, unless others still follow it.
  virtual ~Producer() = default;

  // The descriptor to read: non-blocking for a pipe; for a file, read by
  // offset (pread, sendfile), never by its shared position.
  virtual int fd() const = 0;
  // A file read up to written(), rather than a pipe read to its end.
  virtual bool isFile() const = 0;
  // For a file, the bytes in it so far.
  virtual std::int64_t written() const = 0;
  // Once the producer has ended: whether what it wrote is whole. Nothing
  // while it still runs.
  virtual std::optional<bool> ended() = 0;
  // For a file whose writing stopped short (its disk is full): once
  // written() grows no more, the pipe that carries on from the file's last
  // byte. The reader reads the file to that byte, then the pipe, whose
  // ended() tells whether the whole ended well.
  virtual std::shared_ptr<Producer> rest() { return nullptr; }
};

} // namespace tamberlo
