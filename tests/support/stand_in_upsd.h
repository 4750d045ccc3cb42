#pragma once

// A stand-in for upsd on a loopback port, for what a real upsd cannot be made
// to do: lists that are longer than any UPS has, that never end or that
// trickle, and values longer than dummy-ups passes on. It speaks as much of
// upsd's protocol as libupsclient uses here (LIST UPS, LIST VAR, LOGOUT) to
// any number of clients at once, from a thread of its own, and a login for
// a server that asks for one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class StandInUpsd {
 public:
  // What the lists say. An endless list repeats entries named "x.N" whose
  // values are endlessValueSize bytes, trickleMs apart (0: as fast as the
  // client reads).
  struct Lists {
    enum class Endless { None, Ups, Variables };
    std::string ups = "simulated";
    // More UPSes of the server, listed after ups; each answers variables,
    // never an endless list.
    std::vector<std::string> others;
    std::vector<std::pair<std::string, std::string>> variables;
    Endless endless = Endless::None;
    size_t endlessValueSize = 1;
    int trickleMs = 0;
    // Not empty: lists are refused until PASSWORD has given this one.
    std::string password;
  };

  StandInUpsd() = default;
  StandInUpsd(const StandInUpsd&) = delete;
  StandInUpsd& operator=(const StandInUpsd&) = delete;
  ~StandInUpsd() { Stop(); }

  // Listens on 127.0.0.1:port (0: a free port) and serves `lists`. False
  // when the port cannot be had.
  bool Start(const Lists& lists, uint16_t port = 0) {
    Serve(lists);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      Stop();
      return false;
    }
    boundPort = ntohs(address.sin_port);
    thread = std::thread([this] { Run(); });
    return true;
  }

  // What lists asked for from now on say; lists under way go on as they were.
  void Serve(const Lists& lists) {
    std::lock_guard<std::mutex> lock(mutex);
    served = std::make_shared<const Lists>(lists);
  }

  // Closes every client connection, as a upsd that goes away would.
  void DropClients() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      dropRequested = true;
    }
    Wake();
  }

  void Stop() {
    if (thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
      }
      Wake();
      thread.join();
    }
    for (int* fd : {&listener, &wake[0], &wake[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  uint16_t Port() const { return boundPort; }

  // Clients that went away (closed, logged out or reset the connection).
  int HangUps() {
    std::lock_guard<std::mutex> lock(mutex);
    return hangUps;
  }

  // The user and password values received, unquoted, in order.
  std::vector<std::string> LoginValues() {
    std::lock_guard<std::mutex> lock(mutex);
    return loginValues;
  }

  // How long the latest client to go away mid-list had been receiving that
  // list, in ms; -1 before any did.
  int64_t ListMsAtLastHangUp() {
    std::lock_guard<std::mutex> lock(mutex);
    return listMsAtHangUp;
  }

 private:
  struct Client {
    int fd = -1;
    std::string input;
    std::string output;
    // The list being streamed, if any.
    std::shared_ptr<const Lists> stream;
    bool streamingUps = false;
    uint64_t next = 0;          // number of the next streamed entry
    int64_t nextLineMs = 0;     // when a trickled line is due
    int64_t listStartMs = -1;   // when the current list was asked for
    bool loggedIn = false;
  };

  // The argument of USERNAME or PASSWORD, unquoted as upsd does it.
  static std::string Unquote(const std::string& text) {
    if (text.empty() || text[0] != '"') return text;
    std::string out;
    for (size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      out += text[i];
    }
    return out;
  }

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void Wake() {
    const char byte = 0;
    if (wake[1] >= 0) (void)!write(wake[1], &byte, 1);
  }

  // The lines are appended in place: a stand-in that made and dropped a
  // string per line would grow the process itself under AddressSanitizer,
  // whose quarantine keeps freed blocks for a while.
  static void AppendVariable(std::string& out, const std::string& ups, const std::string& name,
                             const std::string& value) {
    out.append("VAR ").append(ups).append(" ").append(name).append(" \"").append(value).append("\"\n");
  }

  static void AppendEndlessEntry(Client& c) {
    const Lists& l = *c.stream;
    char name[32];
    std::snprintf(name, sizeof name, "x.%llu", static_cast<unsigned long long>(c.next++));
    if (c.streamingUps) {
      c.output.append("UPS ").append(name).append(" \"stand-in\"\n");
      return;
    }
    c.output.append("VAR ").append(l.ups).append(" ").append(name).append(" \"");
    c.output.append(l.endlessValueSize, 'v').append("\"\n");
  }

  void Answer(Client& c, const std::string& line) {
    std::shared_ptr<const Lists> lists;
    {
      std::lock_guard<std::mutex> lock(mutex);
      lists = served;
    }
    for (const char* command : {"USERNAME ", "PASSWORD "}) {
      if (line.rfind(command, 0) != 0) continue;
      const std::string value = Unquote(line.substr(9));
      const bool password = command[0] == 'P';
      {
        std::lock_guard<std::mutex> lock(mutex);
        loginValues.push_back(value);
      }
      if (password) c.loggedIn = value == lists->password;
      c.output += !password || c.loggedIn ? "OK\n" : "ERR ACCESS-DENIED\n";
      return;
    }
    if (!lists->password.empty() && !c.loggedIn) {
      c.output += "ERR ACCESS-DENIED\n";
      return;
    }
    if (line == "LIST UPS") {
      c.listStartMs = Now();
      c.output += "BEGIN LIST UPS\n";
      if (lists->endless == Lists::Endless::Ups) {
        c.stream = lists;
        c.streamingUps = true;
        return;
      }
      c.output.append("UPS ").append(lists->ups).append(" \"stand-in\"\n");
      for (const std::string& other : lists->others) {
        c.output.append("UPS ").append(other).append(" \"stand-in\"\n");
      }
      c.output += "END LIST UPS\n";
      c.listStartMs = -1;
    } else if (line == "LIST VAR " + lists->ups) {
      c.listStartMs = Now();
      c.output += "BEGIN LIST VAR " + lists->ups + "\n";
      if (lists->endless == Lists::Endless::Variables) {
        c.stream = lists;
        c.streamingUps = false;
        return;
      }
      for (const auto& [name, value] : lists->variables) AppendVariable(c.output, lists->ups, name, value);
      c.output += "END LIST VAR " + lists->ups + "\n";
    } else if (line.rfind("LIST VAR ", 0) == 0 &&
               std::find(lists->others.begin(), lists->others.end(), line.substr(9)) !=
                   lists->others.end()) {
      const std::string other = line.substr(9);
      c.output += "BEGIN LIST VAR " + other + "\n";
      for (const auto& [name, value] : lists->variables) AppendVariable(c.output, other, name, value);
      c.output += "END LIST VAR " + other + "\n";
    } else if (line.rfind("LIST VAR ", 0) == 0) {
      c.output += "ERR UNKNOWN-UPS\n";
    } else {
      c.output += "ERR UNKNOWN-COMMAND\n";
    }
  }

  // Adds what is due of a streamed list to the output.
  void Stream(Client& c, int64_t now) {
    if (!c.stream || !c.output.empty()) return;
    if (c.stream->trickleMs > 0) {
      if (now < c.nextLineMs) return;
      AppendEndlessEntry(c);
      c.nextLineMs = now + c.stream->trickleMs;
      return;
    }
    while (c.output.size() < 16 * 1024) AppendEndlessEntry(c);
  }

  void HangUp(Client& c) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++hangUps;
      // A list is under way from its request until its last byte is sent.
      if (c.listStartMs >= 0 && (c.stream || !c.output.empty())) {
        listMsAtHangUp = Now() - c.listStartMs;
      }
    }
    close(c.fd);
    c.fd = -1;
  }

  // False when the client went away.
  bool Receive(Client& c) {
    char chunk[512];
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n < 0) return true;
    c.input.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = c.input.find('\n')) != std::string::npos;) {
      std::string line = c.input.substr(0, end);
      c.input.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "LOGOUT") return false;
      // Only one list at a time: libupsclient never asks for two.
      if (!c.stream) Answer(c, line);
    }
    return true;
  }

  // False when the client went away.
  bool Send(Client& c) {
    const ssize_t n = send(c.fd, c.output.data(), c.output.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.output.erase(0, static_cast<size_t>(n));
    if (c.output.empty() && !c.stream) c.listStartMs = -1;
    return true;
  }

  void Run() {
    std::vector<Client> clients;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) break;
        if (dropRequested) {
          for (Client& c : clients) close(c.fd);
          clients.clear();
          dropRequested = false;
        }
      }
      const int64_t now = Now();
      int timeoutMs = 100;
      for (Client& c : clients) {
        Stream(c, now);
        if (c.stream && c.output.empty()) {
          timeoutMs = std::min<int64_t>(timeoutMs, std::max<int64_t>(0, c.nextLineMs - now));
        }
      }
      std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      for (const Client& c : clients) {
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.output.empty() ? 0 : POLLOUT)), 0});
      }
      if (poll(fds.data(), fds.size(), timeoutMs) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        const short events = fds[i + 2].revents;
        bool alive = true;
        if (events & (POLLIN | POLLHUP | POLLERR)) alive = Receive(c);
        if (alive && (events & POLLOUT)) alive = Send(c);
        if (!alive) HangUp(c);
      }
      std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients.push_back(Client{fd, {}, {}, nullptr, false, 0, 0, -1});
      }
    }
    for (Client& c : clients) close(c.fd);
  }

  std::mutex mutex;
  // Guarded by mutex.
  std::shared_ptr<const Lists> served;
  bool stopping = false;
  bool dropRequested = false;
  int hangUps = 0;
  std::vector<std::string> loginValues;
  int64_t listMsAtHangUp = -1;

  int listener = -1;
  int wake[2] = {-1, -1};
  uint16_t boundPort = 0;
  std::thread thread;
};
