/*
 * Takes an exclusive flock when the object is made and gives it up when it is destroyed. A read
 * followed by a write through one object is thus a single step to others that take the same lock.
 * Both use explicit offsets, so neither depends on the descriptor's file position.
 */
#include "locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rfcsim {

LockedFile::LockedFile(const std::string& path, const std::string& what)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)), what_(what) {
  if (fd_ < 0) throw std::runtime_error("rfcsim: cannot open the " + what_ + " " + path);
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

LockedFile::~LockedFile() {
  flock(fd_, LOCK_UN);
  close(fd_);
}

std::string LockedFile::read() const {
  std::string text;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t got = pread(fd_, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

void LockedFile::write(const std::string& text) const {
  if (ftruncate(fd_, 0) != 0) throw std::runtime_error("rfcsim: cannot write the " + what_);
  for (std::size_t done = 0; done < text.size();) {
    // pwrite may store less than asked: if 4 of 10 bytes go out, the next round writes 6 at offset
    // 4.
    const ssize_t put = pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw std::runtime_error("rfcsim: cannot write the " + what_);
    done += static_cast<std::size_t>(put);
  }
}

bool LockedFile::can_open(const std::string& path, const std::string& caller, std::string& error) {
  // No flock is taken, so this check never waits for a lock holder.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = caller + ": cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace rfcsim
