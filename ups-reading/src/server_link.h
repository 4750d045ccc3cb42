#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ups_reading/ups_connection.h"

namespace ups_reading {

// The one connection to a upsd server and the one thread that reads every
// UPS of it (see UpsConnection). The thread owns the libupsclient
// connection; the members' snapshots are theirs, each under its own mutex,
// which the thread takes only between network calls and never together with
// the link's own.
//
// Links are never destroyed, as their members are not.
class ServerLink {
 public:
  // Makes connection a member of the link of its server (the same host,
  // port, user, password and read period), making and starting that link when
  // there is none. True; false when the thread of a new link cannot be
  // started (the connection is then read by none). Call once per connection.
  static bool Join(UpsConnection* connection);

  // Makes the thread look at its members again (a connect was asked for).
  void Wake();

 private:
  // How one reading of one UPS ended.
  enum class ReadOutcome {
    Kept,    // upsd answered for the UPS (its data or an error of the UPS)
    Gone,    // upsd does not know the UPS any more; the connection stands
    Broken,  // the UPS's list went beyond the bounds: closed, the UPS's fault
    Lost,    // the connection failed: closed, every member's loss
  };

  ServerLink(const ConnectionSettings& settings, bool alone);
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Whether a connection with settings belongs to this link.
  bool Serves(const ConnectionSettings& settings) const;
  // Adds a member and starts the thread if it has not started. False when
  // the thread cannot be started (the member is then not added).
  bool Add(UpsConnection* connection);

  void Run();
  // Thread only. Connects, finds each UPS of attach and makes its first
  // reading; each gets the result of its attempt.
  void Attach(const std::vector<UpsConnection*>& attach, const std::vector<uint64_t>& attempts,
              int64_t startedMs);
  // Thread only. Reads every connected member once, in order.
  void ReadRound(const std::vector<UpsConnection*>& members);
  // Thread only. Connects and logs in; kOk, else kErrConnect with *problem
  // set. *reached: the TCP connect worked.
  int OpenServer(bool* reached, std::string* problem);
  // Thread only. Sends one command and expects "OK"; false otherwise.
  bool Say(const std::string& command, const std::string& value);
  // How reading one line ended.
  enum class LineResult {
    Line,     // a line, in *line
    Failed,   // closed, an error, or no byte within the wait: the connection is lost
    TooLong,  // beyond the bound of a line
  };

  // Thread only. Sends LIST VAR for each member of asked, in order, at once.
  // False when that failed (the connection is then closed).
  bool Ask(const std::vector<UpsConnection*>& asked);
  // Thread only. The next line that upsd sent, without its line end, in
  // *line (valid until the next call).
  LineResult NextLine(std::string_view* line);
  // Thread only. Reads upsd's answer to the member's request (Ask) into its
  // reading. opening: its first reading on this connection, which puts its
  // link up with it.
  ReadOutcome Read(UpsConnection* member, bool opening);
  // Thread only. Closes the socket and frees libupsclient's buffers.
  void Close();
  // A copy of the members, taken under mutex.
  std::vector<UpsConnection*> Members();
  // Whether member is this link's and connected.
  bool UpHere(UpsConnection* member);
  // Thread only. The member's connection is down; it connects again at once.
  void Lose(UpsConnection* member);
  // Thread only. Lose for every connected member: the connection failed.
  void LoseEveryUp();
  // Thread only. Tells member how the attempt numbered attempt ended.
  void Finish(UpsConnection* member, uint64_t attempt, int result, bool reached,
              int64_t elapsedMs, const std::string& problem);
  // Thread only. Hands member, whose list held the others, to a link of its
  // own; nothing when it is alone already or no thread can be had.
  void Separate(UpsConnection* member);

  const std::string host;
  const uint16_t port;
  const std::string user, password;
  const uint32_t readPeriodMs;
  const bool alone;  // made for one member whose lists held the others

  // Touched by the thread only.
  UPSCONN_t conn{};
  bool open = false;        // conn is connected (and logged in)
  int64_t nextReadMs = 0;   // when the next round is due (real clock)
  // What upsd sent to the lists asked for and has not been read yet, from
  // inboxStart on. The lists are read on conn's socket directly, in large
  // reads; libupsclient connects, logs in and lists the UPSes.
  std::string inbox;
  size_t inboxStart = 0;
  size_t lineBytes = 0;  // of every line handed out, line ends included
  // What the answers to the latest requests should come to (as the same
  // requests' answers did the time before; 0: unknown, or waited for
  // already), and what has been received since they were sent.
  size_t awaitedBytes = 0;
  size_t receivedBytes = 0;
  std::vector<std::string> words;  // the words of the latest line

  std::mutex mutex;
  std::condition_variable woken;
  // Guarded by mutex.
  bool started = false;
  uint64_t wakes = 0;  // counts Wake and Add, so that none is missed
  std::vector<UpsConnection*> members;  // in the order they joined
};

}  // namespace ups_reading
