// kesu_file_writers: whether any process holds the files it is handed open for writing, for a
// preparation that must know its data files whole (tools/lib/file-writers.js).
//
//   kesu_file_writers <n>
//
// Reads nothing: it is handed the files as its descriptors 3 to 3 + n - 1, each open read-only
// (the very files the preparation holds), and prints one line per descriptor, in order:
// "writing" where a process holds that file open for writing, "none" where none does, or
// "unknown" where neither way below can tell. Status 0; 2 for a wrong command line.
//
// Two ways tell. A read lease (fcntl F_SETLEASE, F_RDLCK), which Linux refuses (EAGAIN) while
// any process, of any user or process namespace on this host, holds the file open for writing;
// taken, it is given back at once. It can be asked by the file's owner or a process with
// CAP_LEASE, on a file system that keeps leases (not a network one). Where it cannot, the open
// files of every process this one may look into (/proc/<pid>/fd, and the access mode of each in
// /proc/<pid>/fdinfo/<fd>), which says "none" only where it could look into every process;
// else (another user's processes, or /proc unreadable) "unknown".
//
// It runs in the memory control group of the preparation that asks, a host's perhaps, near its
// limit: it takes the highest out-of-memory score first (which any process may give itself), so
// that where the group runs out of memory meanwhile it is this process the system kills, not the
// preparation, which then looks through /proc itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Writers { writing, none, unknown };

// The lease's answer for descriptor `fd`, or unknown where it cannot be asked.
Writers lease_answer(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Writers::none;
  }
  return errno == EAGAIN ? Writers::writing : Writers::unknown;
}

// Whether descriptor `entry` of the process whose /proc folder is `dir` is open for writing (the
// access mode of its fdinfo's flags).
bool open_for_writing(int dir, const char* entry) {
  const std::string name = std::string("fdinfo/") + entry;
  const int info = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char text[512];
  const ssize_t length = ::read(info, text, sizeof text - 1);
  ::close(info);
  if (length <= 0) return false;
  text[length] = '\0';
  const char* flags = std::strstr(text, "flags:");
  return flags != nullptr && (std::strtoul(flags + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY;
}

// The answer of /proc for the files `wanted` (by device and inode), each still unknown:
// writing where a process this one may look into holds it open for writing; none only where
// every process could be looked into (one whose open files this one may not list, another
// user's, may be the writer); else left unknown, as where /proc cannot be read.
void proc_answers(const std::vector<struct stat>& wanted, std::vector<Writers>& answers) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  std::vector<bool> written(wanted.size(), false);
  bool hidden = false;
  while (const dirent* process = ::readdir(proc)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    const int dir = ::openat(::dirfd(proc), process->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    const int fds = ::openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Gone meanwhile (ENOENT, ESRCH), or not this user's to look into.
    hidden = hidden || (fds < 0 && (errno == EACCES || errno == EPERM));
    DIR* list = fds < 0 ? nullptr : ::fdopendir(fds);
    if (list == nullptr && fds >= 0) ::close(fds);
    while (list != nullptr) {
      const dirent* entry = ::readdir(list);
      if (entry == nullptr) break;
      if (entry->d_name[0] == '.') continue;
      struct stat file {};
      if (::fstatat(::dirfd(list), entry->d_name, &file, 0) != 0) continue;
      for (std::size_t k = 0; k < wanted.size(); ++k) {
        if (answers[k] != Writers::unknown || written[k] || file.st_dev != wanted[k].st_dev || file.st_ino != wanted[k].st_ino) continue;
        if (open_for_writing(dir, entry->d_name)) written[k] = true;
      }
    }
    if (list != nullptr) ::closedir(list);
    ::close(dir);
  }
  ::closedir(proc);
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    if (answers[k] == Writers::unknown && (written[k] || !hidden)) answers[k] = written[k] ? Writers::writing : Writers::none;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int score = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (score >= 0) {
    (void)!::write(score, "1000", 4);
    ::close(score);
  }
  char* end = nullptr;
  const unsigned long count = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
  if (argc != 2 || end == argv[1] || *end != '\0' || count == 0 || count > 1024) {
    std::fputs("usage: kesu_file_writers <n> (the files as descriptors 3 to 3 + n - 1)\n", stderr);
    return 2;
  }
  // A writer that opens a file in the instant this holds its lease breaks it, which is told by a
  // signal (SIGIO) that would end this process: the lease is given back at once all the same.
  std::signal(SIGIO, SIG_IGN);
  std::vector<Writers> answers(count, Writers::unknown);
  std::vector<struct stat> files(count);
  bool ask_proc = false;
  for (unsigned long k = 0; k < count; ++k) {
    const int fd = static_cast<int>(3 + k);
    if (::fstat(fd, &files[k]) != 0) {
      std::fprintf(stderr, "kesu_file_writers: descriptor %d: %s\n", fd, std::strerror(errno));
      return 2;
    }
    answers[k] = lease_answer(fd);
    ask_proc = ask_proc || answers[k] == Writers::unknown;
  }
  if (ask_proc) proc_answers(files, answers);
  for (const Writers answer : answers) {
    std::puts(answer == Writers::writing ? "writing" : answer == Writers::none ? "none" : "unknown");
  }
  return 0;
}
