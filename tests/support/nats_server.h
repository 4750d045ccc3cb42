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
  // say otherwise for a server in another namespace.
  bool Start(bool waitForIt = true) {
    std::vector<std::string> args = commandPrefix;
    args.insert(args.end(), {"nats-server", "-a", host, "-p", std::to_string(port)});
    if (!configFile.empty()) args.insert(args.end(), {"-c", configFile});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid > 0 && (!waitForIt || Accepting(host, port, 10000));
  }

  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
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
  const int port;

 private:
  pid_t pid = -1;
};

}  // namespace ipctest
