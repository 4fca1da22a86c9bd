#include <pov/ModuleLock.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <povExceptionHelper.hpp>

namespace pov {

namespace {

std::string ErrorText(int error) { return std::system_category().message(error); }

// The locks this process holds, until it ends: an orderly end removes
// their files (a crash leaves them, harmlessly: nobody holds their lock).
class HeldLocks {
 public:
  struct Held {
    int fd;
    std::string path;
    dev_t device;
    ino_t inode;
  };

  ~HeldLocks() {
    for (const Held& held : locks) {
      // Removed while still locked, and only if the name is still ours: a
      // process that opened it meanwhile finds, once it has the lock, that
      // the name is gone, and starts over with a new file.
      struct stat now {};
      if (::stat(held.path.c_str(), &now) == 0 && now.st_dev == held.device && now.st_ino == held.inode) {
        ::unlink(held.path.c_str());
      }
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
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) return fd;
    if (errno != ENOENT) break;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::fchmod(fd, 0666);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  POV_THROW("Cannot open the module lock " + path + ": " + ErrorText(errno));
}

// The process that holds a lock on the file of `fd`: its id, 0 when the
// kernel does not tell it (another pid namespace), -1 when none does now.
pid_t Holder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &probe) != 0) return 0;
  return probe.l_type == F_UNLCK ? -1 : probe.l_pid;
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

void HoldModuleLock(const std::string& module, const std::string& directory) {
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

  // A few rounds: a holder may end (and remove the file) between our open
  // and our lock.
  for (int round = 0; round < 10; ++round) {
    const int fd = OpenLockFile(path);
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
      ::close(fd);
      POV_THROW("The module lock " + path + " is not a regular file");
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
      const int failure = errno;
      if (failure != EACCES && failure != EAGAIN) {
        ::close(fd);
        POV_THROW("Cannot lock the module lock " + path + ": " + ErrorText(failure));
      }
      const pid_t holder = Holder(fd);
      ::close(fd);
      if (holder < 0) continue;
      POV_THROW("Module " + module + " is already running: " +
                (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) + " holds " +
                path);
    }
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != own.st_dev || named.st_ino != own.st_ino) {
      ::close(fd);  // its last holder removed it meanwhile
      continue;
    }
    // The holder's id, for an operator who looks (the kernel's answer, as
    // a second process gives it, is the one that counts).
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // Only the text is lost; the lock holds.
    }
    locks.locks.push_back({fd, path, own.st_dev, own.st_ino});
    return;
  }
  POV_THROW("Cannot take the module lock " + path + ": it keeps changing");
}

}  // namespace pov
