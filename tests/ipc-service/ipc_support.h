// Shared pieces of the IPC service tests: the library's entries found by
// name, messages made as bytes, a temporary endpoint folder per test, and
// child processes running the test node program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/ipc_interface.h"
#include "framework/library_entries.h"
#include "framework/wire.h"
#include "platform/host.h"
#include "platform/library.h"
#include "platform/thread_queue.h"
#include "temp_folder.h"
#include "test_codes.h"

namespace ipctest {

// The entries of the real library, loaded the way the framework loads it.
struct Ipc {
  IpcInitApplicationFn InitApplication = nullptr;
  IpcTermApplicationFn TermApplication = nullptr;
  IpcAllocateMessageFn AllocateMessage = nullptr;
  IpcFreeMessageFn FreeMessage = nullptr;
  IpcEnqueueMessageFn EnqueueMessage = nullptr;
  IpcEnqueueMessage2Fn EnqueueMessage2 = nullptr;
  IpcCreateSvcNodeFn CreateSvcNode = nullptr;
  IpcDeleteSvcNodeFn DeleteSvcNode = nullptr;
  IpcSvcNodeExistsFn SvcNodeExists = nullptr;
  IpcGetGlobalTimeoutFn GetGlobalTimeout = nullptr;
  IpcSetGlobalTimeoutFn SetGlobalTimeout = nullptr;
  IpcSetLocalSysNameFn SetLocalSysName = nullptr;
  IpcLocalSysNameFn LocalSysName = nullptr;
  IpcQueue32LocalMACAddrFn Queue32LocalMACAddr = nullptr;
  IpcQXLocalUniqueIDFn QXLocalUniqueID = nullptr;
};

inline const Ipc& Library() {
  static Ipc ipc = [] {
    Ipc e;
    const LibraryEntry entries[] = {
        LIBRARY_ENTRY(e.InitApplication, InitApplication),
        LIBRARY_ENTRY(e.TermApplication, TermApplication),
        LIBRARY_ENTRY(e.AllocateMessage, AllocateMessage),
        LIBRARY_ENTRY(e.FreeMessage, FreeMessage),
        LIBRARY_ENTRY(e.EnqueueMessage, EnqueueMessage),
        LIBRARY_ENTRY(e.EnqueueMessage2, EnqueueMessage2),
        LIBRARY_ENTRY(e.CreateSvcNode, CreateSvcNode),
        LIBRARY_ENTRY(e.DeleteSvcNode, DeleteSvcNode),
        LIBRARY_ENTRY(e.SvcNodeExists, SvcNodeExists),
        LIBRARY_ENTRY(e.GetGlobalTimeout, GetGlobalTimeout),
        LIBRARY_ENTRY(e.SetGlobalTimeout, SetGlobalTimeout),
        LIBRARY_ENTRY(e.SetLocalSysName, SetLocalSysName),
        LIBRARY_ENTRY(e.LocalSysName, LocalSysName),
        LIBRARY_ENTRY(e.Queue32LocalMACAddr, Queue32LocalMACAddr),
        LIBRARY_ENTRY(e.QXLocalUniqueID, QXLocalUniqueID),
    };
    ResolveEntries(platform::LoadModule("WQXIPC32.DLL"), entries, kResolveAll);
    return e;
  }();
  return ipc;
}

using Bytes = std::vector<uint8_t>;

// A message laid out by hand: names and items as given, everything else as
// the framework writes it.
inline Bytes MessageBytes(uint16_t kind, const std::string& source, const std::string& target,
                          uint32_t code, uint32_t id, const std::vector<std::string>& items = {}) {
  uint32_t sourceLength = static_cast<uint32_t>(source.size() + 1);
  uint32_t targetLength = static_cast<uint32_t>(target.size() + 1);
  uint32_t table = 32 + sourceLength + targetLength;
  uint32_t data = table + 4 * static_cast<uint32_t>(items.size());
  uint32_t total = data;
  for (const std::string& item : items) total += static_cast<uint32_t>(item.size());
  Bytes m(total, 0);
  wire::Write32(m.data(), wire::kTotalLength, total);
  wire::Write16(m.data(), wire::kHeaderLength, 32);
  wire::Write16(m.data(), wire::kKind, kind);
  wire::Write16(m.data(), wire::kSourceLength, static_cast<uint16_t>(sourceLength));
  wire::Write16(m.data(), wire::kSourceOffset, 32);
  wire::Write16(m.data(), wire::kTargetLength, static_cast<uint16_t>(targetLength));
  wire::Write16(m.data(), wire::kTargetOffset, static_cast<uint16_t>(32 + sourceLength));
  wire::Write32(m.data(), wire::kCodeOrStatus, code);
  wire::Write16(m.data(), wire::kItemCount, static_cast<uint16_t>(items.size()));
  wire::Write16(m.data(), wire::kSizeTableOffset, static_cast<uint16_t>(table));
  wire::Write16(m.data(), wire::kDataOffset, static_cast<uint16_t>(data));
  wire::Write32(m.data(), wire::kMessageId, id);
  std::memcpy(m.data() + 32, source.c_str(), sourceLength);
  std::memcpy(m.data() + 32 + sourceLength, target.c_str(), targetLength);
  uint32_t at = data;
  for (size_t i = 0; i < items.size(); ++i) {
    wire::Write32(m.data(), table + 4 * i, static_cast<uint32_t>(items[i].size()));
    std::memcpy(m.data() + at, items[i].data(), items[i].size());
    at += static_cast<uint32_t>(items[i].size());
  }
  return m;
}

// The same bytes in a block of the library, owned by the caller.
inline void* MessageBlock(const Bytes& bytes) {
  void* block = Library().AllocateMessage(static_cast<uint32_t>(bytes.size()));
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

inline std::string Target(const void* message) {
  return std::string(static_cast<const char*>(message) +
                     wire::Read16(message, wire::kTargetOffset));
}

// Dispatches the calling thread's messages until done() holds or the safety
// time runs out. False on time-out.
template <typename Done>
bool PumpUntil(Done done, uint32_t safetyMs = 10000) {
  uint64_t start = platform::MonotonicMs();
  while (!done()) {
    if (platform::MonotonicMs() - start > safetyMs) return false;
    platform::ThreadMessage msg;
    if (platform::WaitMessage(&msg, 20) == 1) platform::DispatchMessage(&msg);
  }
  return true;
}

// Pumps by the real clock, for tests that stand the library's clock still.
template <typename Done>
bool PumpUntilReal(Done done, int safetyMs = 10000) {
  auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(safetyMs)) {
      return false;
    }
    platform::ThreadMessage msg;
    if (platform::WaitMessage(&msg, 0) == 1) {
      platform::DispatchMessage(&msg);
    } else {
      usleep(200);
    }
  }
  return true;
}

// A fresh endpoint folder for one test, set as WQXIPC_DIR, removed after. A
// test whose folder cannot be made fails, with the reason.
class TempFolder : public testsupport::TempFolder {
 public:
  TempFolder()
      : testsupport::TempFolder("wqxipc-test", testsupport::kIpcSocketRoom), path(Path()) {
    if (path.empty()) ADD_FAILURE() << Why();
    setenv("WQXIPC_DIR", path.c_str(), 1);
  }
  // The socket files in the folder.
  std::vector<std::string> Sockets() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.path().extension() == ".sock") found.push_back(entry.path().string());
    }
    return found;
  }
  const std::string path;
};

// A child process running the test node program, its standard output (and,
// with errorsToo, its standard error) read line by line. A prefix runs it
// through another program that executes it in turn (prefix[0] a full path:
// "/usr/sbin/ip netns exec NAME").
class Child {
 public:
  explicit Child(const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {},
                 const std::vector<std::string>& prefix = {}, bool errorsToo = false) {
    // Everything the child needs is made before fork: only exec follows it.
    std::string program = prefix.empty() ? IPC_TEST_NODE : prefix[0];
    std::vector<std::string> argStrings = prefix;
    argStrings.push_back(IPC_TEST_NODE);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string& setting : environment) {
        replaced = replaced || entry.compare(0, setting.find('=') + 1, setting, 0,
                                             setting.find('=') + 1) == 0;
      }
      if (!replaced) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), environment.begin(), environment.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argStrings) argv.push_back(a.data());
    for (std::string& e : envStrings) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      // A session of its own: only the test's signals reach a stopped child.
      setsid();
      dup2(out[1], 1);
      if (errorsToo) dup2(out[1], 2);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    readFd = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (readFd >= 0) close(readFd);
  }

  // The next line of output without its newline; empty at end or time-out.
  std::string ReadLine(int safetyMs = 20000) {
    for (;;) {
      size_t newline = buffered.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffered.substr(0, newline);
        buffered.erase(0, newline + 1);
        return line;
      }
      pollfd p = {readFd, POLLIN, 0};
      if (poll(&p, 1, safetyMs) <= 0) return "";
      char chunk[512];
      ssize_t n = read(readFd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered.append(chunk, static_cast<size_t>(n));
    }
  }

  // The lines up to and with the first that starts with prefix; empty when
  // none comes (at the end of the output or its time-out).
  std::vector<std::string> ReadUntil(const std::string& prefix, int safetyMs = 20000) {
    std::vector<std::string> lines;
    for (;;) {
      std::string line = ReadLine(safetyMs);
      if (line.empty()) return {};
      lines.push_back(line);
      if (line.rfind(prefix, 0) == 0) return lines;
    }
  }

  void Kill() {
    kill(pid, SIGKILL);
    Wait();
  }
  // The exit code, or 128 + signal.
  int Wait() {
    int status = 0;
    if (!reaped) {
      waitpid(pid, &status, 0);
      reaped = true;
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exitCode;
  }

  pid_t pid = -1;

 private:
  int readFd = -1;
  bool reaped = false;
  int exitCode = -1;
  std::string buffered;
};

// A raw connection to the endpoint socket at path.
inline int ConnectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closed fd within the safety time (reading and dropping
// whatever it sends first).
inline bool ClosedByPeer(int fd, int safetyMs = 10000) {
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, safetyMs) <= 0) return false;
    char chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

}  // namespace ipctest
