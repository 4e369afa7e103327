// Files that must survive a crash whole: read, written atomically, and locked against other
// processes and threads. Errors are values; the texts name the file and the system's reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// The whole content of the file, or none when it does not exist.
std::pair<std::optional<std::string>, Error> ReadFileIfExists(const std::string& path);

// Makes path hold exactly bytes, so that a reader, and a crash at any moment, sees either the old
// content or the new one, never a part: a temporary file in the same folder is written and
// fsynced, renamed over path, and the folder is fsynced so that the rename itself is durable. The
// file gets the permission bits mode. A temporary file left by a crash has a name of its own
// (path, ".tmp-", the process id and a count) and is never read.
Error WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// The folder a path names a file in: "." for a bare name, "/" for a file in the root.
std::string FolderOf(const std::string& path);

// Creates the folder and its missing parents with mode; an existing folder is fine.
Error MakeFolders(const std::string& path, mode_t mode);

// An exclusive lock held on a lock file (made with mode 0600 when missing) until the object is
// destroyed: other processes wait in flock, and the other threads of this process wait on a mutex
// of the path as well, since some file systems lock per process only. Locks of one thread are
// never nested.
class FileLock {
 public:
  static std::pair<std::unique_ptr<FileLock>, Error> Acquire(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  struct Held;

 private:
  explicit FileLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// A running process, told apart from a later one that got the same id: its id and its start time
// as the kernel counts it (in clock ticks since boot).
struct ProcessIdentity {
  int64_t pid = 0;
  int64_t start = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// This process.
ProcessIdentity ThisProcess();
// Whether that process still runs (a zombie does not).
bool Running(const ProcessIdentity& p);

}  // namespace base
