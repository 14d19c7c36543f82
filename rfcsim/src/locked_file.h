// A file that the processes of one simulated system share: read and written
// whole under an exclusive lock, so that the system outlives the processes
// that call it (its LUW records, its stored IDocs).
#ifndef RFCSIM_LOCKED_FILE_H
#define RFCSIM_LOCKED_FILE_H

#include <string>

namespace rfcsim {

class LockedFile {
 public:
  // Opens the file (made when missing) and waits for its lock; throws
  // std::runtime_error naming `what` when it cannot be opened.
  LockedFile(const std::string& path, const std::string& what);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  std::string read() const;
  // Replaces the whole content; throws std::runtime_error naming `what`.
  void write(const std::string& text) const;

  // Whether the file can be opened (made when missing), else false with the reason in error.
  static bool can_open(const std::string& path, const std::string& caller, std::string& error);

 private:
  int fd_;
  std::string what_;
};

}  // namespace rfcsim

#endif
