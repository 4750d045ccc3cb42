// A real nats-server for one test: started on a free port of the loopback
// (or inside a network namespace), stopped by its process id, never by name.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "free_port.h"
#include "platform/clock.h"

namespace ipctest {

// Whether something accepts connections at host:port within waitMs.
inline bool Accepting(const std::string& host, int port, uint32_t waitMs) {
  uint64_t start = platform::MonotonicMs();
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return true;
    usleep(20000);
  } while (platform::MonotonicMs() - start < waitMs);
  return false;
}

class NatsServer {
 public:
  // prefix runs the server (an "ip netns exec NAME" for instance); config is
  // a configuration file or empty; host is where it listens.
  explicit NatsServer(std::string config = "", std::vector<std::string> prefix = {},
                      std::string listenHost = "127.0.0.1")
      : configFile(std::move(config)), commandPrefix(std::move(prefix)),
        host(std::move(listenHost)), port(testsupport::FreePort()) {}
  ~NatsServer() { Stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server and waits until it accepts connections. ready() may
  // say otherwise for a server in another namespace. A server that exits
  // while it is waited for is a failed start at once, with its own words in
  // Why(); one whose port was taken meanwhile is started again on another.
  bool Start(bool waitForIt = true) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) port = testsupport::FreePort();
      if (StartOnce(waitForIt)) return true;
      if (why.find("address already in use") == std::string::npos) return false;
    }
    return false;
  }

  // Why the last start failed, with the end of what the server printed.
  const std::string& Why() const { return why; }

  void Stop() {
    if (pid > 0) {
      kill(pid, SIGCONT);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (!logPath.empty()) {
      unlink(logPath.c_str());
      logPath.clear();
    }
  }

  // Stops the server's process where it is (it reads nothing, its sockets
  // fill up) and lets it go on.
  void Freeze() {
    if (pid > 0) kill(pid, SIGSTOP);
  }
  void Thaw() {
    if (pid > 0) kill(pid, SIGCONT);
  }

  std::string Url(const std::string& scheme = "nats") const {
    return scheme + "://" + host + ":" + std::to_string(port);
  }

  const std::string configFile;
  const std::vector<std::string> commandPrefix;
  const std::string host;
  int port;

 private:
  bool StartOnce(bool waitForIt) {
    Stop();
    why.clear();
    const char* tmp = std::getenv("TMPDIR");
    logPath = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nats-server-XXXXXX";
    const int log = mkstemp(logPath.data());
    if (log < 0) {
      why = "cannot make a log file for nats-server in " + logPath;
      logPath.clear();
      return false;
    }
    std::vector<std::string> args = commandPrefix;
    args.insert(args.end(), {"nats-server", "-a", host, "-p", std::to_string(port)});
    if (!configFile.empty()) args.insert(args.end(), {"-c", configFile});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      // A session of its own: only this rig's signals reach a frozen server.
      setsid();
      dup2(log, 1);
      dup2(log, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(log);
    if (pid < 0) {
      why = "cannot fork for nats-server";
      return false;
    }
    if (!waitForIt) return true;
    // Long enough for a start on a machine that runs many tests at once.
    const uint64_t start = platform::MonotonicMs();
    while (platform::MonotonicMs() - start < 60000) {
      if (Accepting(host, port, 0)) return true;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        why = "nats-server on " + host + ":" + std::to_string(port) + " exited (status " +
              std::to_string(status) + "): " + LogTail();
        return false;
      }
      usleep(20000);
    }
    why = "nats-server does not accept connections on " + host + ":" + std::to_string(port) +
          " after 60 s: " + LogTail();
    return false;
  }

  std::string LogTail() const {
    std::string text;
    if (FILE* f = fopen(logPath.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
      fclose(f);
    }
    if (text.size() > 800) text.erase(0, text.size() - 800);
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    return text.empty() ? std::string("(it printed nothing)") : text;
  }

  pid_t pid = -1;
  std::string logPath;
  std::string why;
};

}  // namespace ipctest
