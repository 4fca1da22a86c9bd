#include <gan/frame/ModuleLock.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace gan::frame {

namespace {

// The bytes of the lock file that are locked: the module (held while the
// process lives) and the mark of a holder that is ending. Record locks
// reach past the end of the file, so the file's content does not matter.
constexpr off_t MODULE_BYTE = 0;
constexpr off_t ENDING_BYTE = 1;

struct flock ByteLock(off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

std::string ErrorText(int error) { return std::system_category().message(error); }

// The locks this process holds, until it ends. An orderly end empties
// their files while still holding them (no process id of one gone); the
// kernel releases the locks when the descriptors close, however the
// process ends.
class HeldLocks {
 public:
  struct Held {
    int fd;
    std::string path;
  };

  ~HeldLocks() {
    for (const Held& held : locks) {
      [[maybe_unused]] const int emptied = ::ftruncate(held.fd, 0);
      ::close(held.fd);
    }
  }

  std::mutex mutex;
  std::vector<Held> locks;
};

HeldLocks& Locks() {
  static HeldLocks locks;
  return locks;
}

// Opens the lock file, making it when missing (readable and writable by
// every user, whatever the umask, so that any user's daemon can lock it).
// Never follows a symbolic link.
int OpenLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    ::fchmod(fd, 0666);
    return fd;
  }
  if (errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("Cannot open the module lock " + path + ": " + ErrorText(errno));
  return fd;
}

// The process that holds `byte` of the file of `fd`: its id, 0 when the
// kernel does not tell it (another pid namespace), -1 when none does now.
pid_t Holder(int fd, off_t byte) {
  struct flock probe = ByteLock(byte);
  if (::fcntl(fd, F_GETLK, &probe) != 0) return 0;
  return probe.l_type == F_UNLCK ? -1 : probe.l_pid;
}

// Whether the holder of the file of `fd` has marked itself ending.
bool MarkedEnding(int fd) {
  struct flock probe = ByteLock(ENDING_BYTE);
  return ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

std::string ModuleLockDir() {
  if (const char* dir = std::getenv("QE_LOCK_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code error;
  return std::filesystem::is_directory("/run/lock", error) ? "/run/lock" : "/tmp";
}

std::string ModuleLockPath(const std::string& module, const std::string& directory) {
  static const char* const hex = "0123456789ABCDEF";
  std::string name = "qe-";
  for (std::size_t i = 0; i < module.size(); ++i) {
    const auto c = static_cast<unsigned char>(module[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 0xF];
    }
  }
  return (std::filesystem::path(directory) / (name + ".lock")).string();
}

void HoldModuleLock(const std::string& module, const std::string& directory,
                    const std::function<void(const std::string& line)>& sayWait, std::chrono::milliseconds wait) {
  const std::string path = ModuleLockPath(module, directory);
  HeldLocks& locks = Locks();
  std::lock_guard<std::mutex> guard(locks.mutex);
  for (const auto& held : locks.locks) {
    // A POSIX lock belongs to the process: locking again through a second
    // descriptor would lose it when that one closes.
    if (held.path == path) return;
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);  // a failure shows when the file cannot be opened

  const int fd = OpenLockFile(path);
  struct stat own {};
  if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
    ::close(fd);
    throw std::runtime_error("The module lock " + path + " is not a regular file");
  }
  struct flock lock = ByteLock(MODULE_BYTE);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool waiting = false;
  int vanished = 0;
  while (::fcntl(fd, F_SETLK, &lock) != 0) {
    const int failure = errno;
    if (failure != EACCES && failure != EAGAIN) {
      ::close(fd);
      throw std::runtime_error("Cannot lock the module lock " + path + ": " + ErrorText(failure));
    }
    const pid_t holder = Holder(fd, MODULE_BYTE);
    // A holder that ends between a refused lock and the question who holds
    // it has let go: the next attempt takes the lock.
    if (holder < 0 && ++vanished < 3) continue;
    const std::string process = holder > 0 ? "process " + std::to_string(holder) : std::string("another process");
    // Only a holder that said it is ending is waited for: one that runs on,
    // or is only stopped, is refused at once.
    if (holder >= 0 && MarkedEnding(fd) && std::chrono::steady_clock::now() < deadline) {
      if (!waiting && sayWait) {
        sayWait("Module " + module + " is ending in " + process + ", which holds " + path + ": waiting up to " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s for its end");
      }
      waiting = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::close(fd);
    throw ModuleRunning("Module " + module + " is already running: " + process + " holds " + path);
  }
  // The holder's id, for an operator who looks (the kernel's answer, as a
  // second process gives it, is the one that counts).
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // Only the text is lost; the lock holds.
  }
  locks.locks.push_back({fd, path});
}

void MarkModuleEnding() {
  HeldLocks& locks = Locks();
  std::lock_guard<std::mutex> guard(locks.mutex);
  for (const auto& held : locks.locks) {
    struct flock mark = ByteLock(ENDING_BYTE);
    // A mark that cannot be taken leaves a restart to be refused, as
    // without one.
    [[maybe_unused]] const int marked = ::fcntl(held.fd, F_SETLK, &mark);
  }
}

}  // namespace gan::frame
