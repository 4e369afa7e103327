#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "base/mutex.h"

namespace base {
namespace {

Error systemError(const std::string& what, const std::string& path, int err) {
  return NewError(what + " " + path + ": " + std::strerror(err));
}

// Closes a descriptor on every path out.
struct fd {
  int n = -1;
  ~fd() {
    if (n >= 0) ::close(n);
  }
};

// Reads the descriptor to its end; false on a read error, with errno set.
bool readAll(int n, std::string& out) {
  char buf[65536];
  for (ssize_t r; (r = ::read(n, buf, sizeof buf)) != 0;) {
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, size_t(r));
  }
  return true;
}

Error writeAll(int n, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t w = ::write(n, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return systemError("cannot write", path, errno);
    }
    bytes.remove_prefix(size_t(w));
  }
  return Error();
}

// One mutex per lock path, for the threads of this process; never freed. It guards the file, not
// memory: a FileLock holds it from Acquire to its end.
std::mutex& threadLockOf(const std::string& path) {
  struct registry {
    Mutex mu;
    std::map<std::string, std::mutex> all GUARDED_BY(mu);
  };
  static registry* r = new registry;
  MutexLock lock(r->mu);
  return r->all[path];
}

// Field 22 of /proc/PID/stat: the start time in clock ticks since boot; 0 when unreadable.
//
// Read relative to a descriptor of /proc, never by its absolute path: an emulator that runs the
// plugin (qemu-user: the linux_arm64 build on an amd64 CI runner or container) answers
// "/proc/self/stat" and "/proc/<own pid>/stat" itself, with fields of its own making (a forked
// child inherits its parent's start time there), while other processes read the kernel's. Both
// sides must read the same record, or a running process looks dead to the others.
int64_t startOf(int64_t pid, char* state) {
  const fd proc{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (proc.n < 0) return 0;
  const fd f{::openat(proc.n, (std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.n < 0) return 0;
  std::string text;
  if (!readAll(f.n, text)) return 0;
  // The command name may hold blanks and parentheses: the fields follow its last ")".
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  int64_t start = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3 && state) *state = field.empty() ? '?' : field[0];
    if (i == 22) start = std::strtoll(field.c_str(), nullptr, 10);
  }
  return start;
}

}  // namespace

std::pair<std::optional<std::string>, Error> ReadFileIfExists(const std::string& path) {
  fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.n < 0) {
    if (errno == ENOENT) return {std::nullopt, Error()};
    return {std::nullopt, systemError("cannot read", path, errno)};
  }
  std::string out;
  if (!readAll(f.n, out)) return {std::nullopt, systemError("cannot read", path, errno)};
  return {std::move(out), Error()};
}

Error WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  static std::atomic<uint64_t> count{0};
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
  Error err;
  {
    fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (f.n < 0) return systemError("cannot create", tmp, errno);
    // The mode asked for, whatever the umask took away.
    if (::fchmod(f.n, mode) != 0) {
      err = systemError("cannot set the mode of", tmp, errno);
    } else if (!(err = writeAll(f.n, bytes, tmp)) && ::fsync(f.n) != 0) {
      err = systemError("cannot write", tmp, errno);
    }
    if (!err && ::close(f.n) != 0) err = systemError("cannot write", tmp, errno);
    if (!err) f.n = -1;
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = systemError("cannot replace", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  const std::string folder = FolderOf(path);
  fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.n < 0 || ::fsync(dir.n) != 0) return systemError("cannot write", folder, errno);
  return Error();
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error MakeFolders(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return NewError("cannot create the folder " + path + ": a file of that name is in the way");
  }
  const std::string parent = FolderOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MakeFolders(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return systemError("cannot create the folder", path, errno);
  return Error();
}

struct FileLock::Held {
  std::unique_lock<std::mutex> thread;
  fd file;
};

FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock; the mutex goes with the unique_lock.
  ::flock(held_->file.n, LOCK_UN);
}

std::pair<std::unique_ptr<FileLock>, Error> FileLock::Acquire(const std::string& path) {
  auto held = std::make_unique<Held>();
  held->thread = std::unique_lock<std::mutex>(threadLockOf(path));
  held->file.n = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held->file.n < 0) return {nullptr, systemError("cannot open the lock file", path, errno)};
  while (::flock(held->file.n, LOCK_EX) != 0) {
    if (errno != EINTR) return {nullptr, systemError("cannot lock", path, errno)};
  }
  return {std::unique_ptr<FileLock>(new FileLock(std::move(held))), Error()};
}

ProcessIdentity ThisProcess() {
  // Not kept: a child made by fork is another process.
  const int64_t pid = ::getpid();
  return ProcessIdentity{pid, startOf(pid, nullptr)};
}

bool Running(const ProcessIdentity& p) {
  if (p.pid <= 0) return false;
  if (::kill(pid_t(p.pid), 0) != 0 && errno != EPERM) return false;
  char state = '?';
  const int64_t start = startOf(p.pid, &state);
  // Without /proc the id alone has to do.
  if (start == 0) return p.start == 0;
  return start == p.start && state != 'Z' && state != 'X';
}

}  // namespace base
