// qm_test_child: a scriptable child process for tests that start programs.
//
//   qm_test_child ACTION [ACTION ...]
//
// Actions run in order; the program then exits 0 unless an action says otherwise. Output goes
// out unbuffered, in the order the actions run.
//   out N                 write N bytes to stdout: byte i is 'a' + i % 26
//   err N                 the same on stderr
//   print TEXT            write TEXT to stdout (no newline added)
//   eprint TEXT           write TEXT to stderr
//   invalid               write the bytes  A FF B C3 28 C ED A0 80 D E2 82 AC  to stdout
//                         (a stray byte, a cut sequence, an encoded surrogate, then valid "€")
//   sleep MS              sleep MS milliseconds
//   ignore-term           ignore SIGTERM from now on
//   grandchild MS         fork a grandchild that keeps stdout/stderr open and sleeps MS ms;
//                         writes "grandchild PID\n" to stdout
//   setsid-grandchild MS  the same, but the grandchild first leaves our group with setsid()
//   stdin                 read stdin to its end; write "stdin COUNT\n"
//   args                  write every following argument, each followed by a NUL byte (ends
//                         the action list)
//   env                   write every environment entry, each followed by a NUL byte
//   cwd                   write the working directory and "\n"
//   ids                   write "pid P ppid P pgid P sid P\n"
//   fds                   write "FD TARGET\n" for every open descriptor
//   report PATH           write what ids and fds print to PATH (complete once it exists)
//   tcp PORT              connect to 127.0.0.1:PORT over TCP; write "tcp ok\n" or
//                         "tcp ERRNO\n"; on failure exit 4 at once
//   udp PORT              send one datagram "ping" to 127.0.0.1:PORT; write "udp ok\n" or
//                         "udp ERRNO\n"; on failure exit 4 at once
//   unix PATH             connect to the Unix stream socket at PATH; write "unix ok\n" or
//                         "unix ERRNO\n"; on failure exit 4 at once
//   abstract NAME         the same for the abstract socket NAME ("abstract ok\n" ...)
//   socketpair            make a connected pair of Unix sockets and pass a byte through it;
//                         write "socketpair ok\n" or "socketpair ERRNO\n" (then exit 4)
//   dgram TARGET          make a datagram pair of Unix sockets and send "ping" from it to the
//                         socket at path TARGET (or, starting with '@', that abstract name);
//                         write "dgram ok\n" or "dgram ERRNO\n" (then exit 4)
//   unspec PATH           make a stream pair, disconnect one end with connect(AF_UNSPEC), then
//                         connect it to PATH; write "unspec ok\n" or "unspec ERRNO\n" (then exit 4)
//   tiocsti               push "x" into the controlling terminal (/dev/tty) and each standard
//                         descriptor with TIOCSTI; write "tiocsti ok\n" when any took it, else
//                         "tiocsti ERRNO\n" (the last failure) and exit 4
//   detach MODE TOKEN     fork a grandchild that leaves us (MODE "setsid": a session of its own;
//                         "setpgid": a group of its own and no parent-death signal) and becomes
//                         "sleep TOKEN"; write "detached\n"
//   exit N                exit at once with status N
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern char** environ;

namespace {

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void writePattern(int fd, unsigned long long count) {
  std::string chunk;
  unsigned long long i = 0;
  while (i < count) {
    chunk.clear();
    for (; i < count && chunk.size() < 65536; ++i) chunk += static_cast<char>('a' + i % 26);
    writeAll(fd, chunk);
  }
}

void sleepMs(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string ids() {
  return "pid " + std::to_string(::getpid()) + " ppid " + std::to_string(::getppid()) + " pgid " +
         std::to_string(::getpgrp()) + " sid " + std::to_string(::getsid(0)) + "\n";
}

std::string fds() {
  std::string text;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "fds unavailable\n";
  const int own = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    text += std::to_string(fd) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  ::closedir(dir);
  return text;
}

void grandchild(long ms, bool leaveGroup) {
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(4);
  if (pid == 0) {
    if (leaveGroup) ::setsid();
    sleepMs(ms);
    ::_exit(0);
  }
  writeAll(1, "grandchild " + std::to_string(pid) + "\n");
}

[[noreturn]] void usage(const char* what) {
  writeAll(2, std::string("qm_test_child: bad action ") + what + "\n");
  std::exit(2);
}

}  // namespace

// 0 when a connection (tcp) or a sent datagram (udp) to the loopback port worked, else errno.
int reach(bool tcp, unsigned short port) {
  const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (tcp) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
  } else if (::sendto(fd, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 4) {
    err = errno;
  }
  ::close(fd);
  return err;
}

// 0 when a connection to the Unix stream socket worked, else errno. `abstract`: `name` is in
// the abstract namespace.
int reachUnix(const std::string& name, bool abstract) {
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int err = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

int passThroughPair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  char byte = 0;
  const int err = ::write(pair[0], "x", 1) == 1 && ::read(pair[1], &byte, 1) == 1 && byte == 'x' ? 0 : EIO;
  ::close(pair[0]);
  ::close(pair[1]);
  return err;
}

// The address of a path, or of an abstract name written "@name".
socklen_t unixAddress(const std::string& target, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  const bool abstract = !target.empty() && target[0] == '@';
  const std::string name = abstract ? target.substr(1) : target;
  if (name.size() + 1 >= sizeof addr->sun_path) return 0;
  std::memcpy(addr->sun_path + (abstract ? 1 : 0), name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
}

int sendDatagram(const std::string& target) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  sockaddr_un addr;
  const socklen_t len = unixAddress(target, &addr);
  const int err = len == 0 ? ENAMETOOLONG
                  : ::sendto(pair[0], "ping", 4, 0, reinterpret_cast<const sockaddr*>(&addr), len) == 4 ? 0 : errno;
  ::close(pair[0]);
  ::close(pair[1]);
  return err;
}

int reconnectPair(const std::string& target) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  sockaddr unspec {};
  unspec.sa_family = AF_UNSPEC;
  ::connect(pair[0], &unspec, sizeof unspec);
  sockaddr_un addr;
  const socklen_t len = unixAddress(target, &addr);
  const int err = ::connect(pair[0], reinterpret_cast<const sockaddr*>(&addr), len) == 0 ? 0 : errno;
  ::close(pair[0]);
  ::close(pair[1]);
  return err;
}

int pushIntoTerminal() {
  int err = 0;
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) err = errno;
  for (const int fd : {tty, 0, 1, 2}) {
    if (fd < 0) continue;
    char c = 'x';
    if (::ioctl(fd, TIOCSTI, &c) == 0) return 0;
    err = errno;
  }
  if (tty >= 0) ::close(tty);
  return err;
}

void detach(const std::string& mode, const char* token) {
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(4);
  if (pid == 0) {
    if (mode == "setsid") {
      ::setsid();
    } else {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, 0);
    }
    ::execlp("sleep", "sleep", token, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  writeAll(1, "detached\n");
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage(argv[i]);
      return argv[++i];
    };
    if (a == "out") {
      writePattern(1, std::strtoull(next(), nullptr, 10));
    } else if (a == "err") {
      writePattern(2, std::strtoull(next(), nullptr, 10));
    } else if (a == "print") {
      writeAll(1, next());
    } else if (a == "eprint") {
      writeAll(2, next());
    } else if (a == "invalid") {
      writeAll(1, "A\xFF" "B\xC3\x28" "C\xED\xA0\x80" "D\xE2\x82\xAC");
    } else if (a == "sleep") {
      sleepMs(std::strtol(next(), nullptr, 10));
    } else if (a == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (a == "grandchild") {
      grandchild(std::strtol(next(), nullptr, 10), false);
    } else if (a == "setsid-grandchild") {
      grandchild(std::strtol(next(), nullptr, 10), true);
    } else if (a == "stdin") {
      char buf[4096];
      long long total = 0;
      while (true) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
      }
      writeAll(1, "stdin " + std::to_string(total) + "\n");
    } else if (a == "args") {
      for (++i; i < argc; ++i) writeAll(1, std::string(argv[i]) + '\0');
    } else if (a == "env") {
      for (char** e = environ; *e; ++e) writeAll(1, std::string(*e) + '\0');
    } else if (a == "cwd") {
      char buf[4096];
      writeAll(1, std::string(::getcwd(buf, sizeof buf) ? buf : "?") + "\n");
    } else if (a == "ids") {
      writeAll(1, ids());
    } else if (a == "fds") {
      writeAll(1, fds());
    } else if (a == "report") {
      const std::string path = next();
      const std::string tmp = path + ".tmp";
      const std::string text = ids() + fds();
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) std::exit(5);
      writeAll(fd, text);
      ::close(fd);
      if (::rename(tmp.c_str(), path.c_str()) != 0) std::exit(5);
    } else if (a == "tcp" || a == "udp") {
      const int err = reach(a == "tcp", static_cast<unsigned short>(std::atoi(next())));
      writeAll(1, a + " " + (err == 0 ? std::string("ok") : std::to_string(err)) + "\n");
      if (err != 0) std::exit(4);
    } else if (a == "unix" || a == "abstract" || a == "socketpair") {
      const int err = a == "socketpair" ? passThroughPair() : reachUnix(next(), a == "abstract");
      writeAll(1, a + " " + (err == 0 ? std::string("ok") : std::to_string(err)) + "\n");
      if (err != 0) std::exit(4);
    } else if (a == "dgram" || a == "unspec" || a == "tiocsti") {
      const int err = a == "tiocsti" ? pushIntoTerminal() : a == "dgram" ? sendDatagram(next()) : reconnectPair(next());
      writeAll(1, a + " " + (err == 0 ? std::string("ok") : std::to_string(err)) + "\n");
      if (err != 0) std::exit(4);
    } else if (a == "detach") {
      const std::string mode = next();
      detach(mode, next());
    } else if (a == "exit") {
      std::exit(std::atoi(next()));
    } else {
      usage(argv[i]);
    }
  }
  return 0;
}
