#pragma once

#include <cstdio>
#include <sstream>
#include <string>

// One simulated UPS (dummy-ups and a private upsd on 127.0.0.1) driven
// through the project's simulated-ups.sh; stopped when the object goes.
class SimulatedUps {
 public:
  SimulatedUps() = default;
  SimulatedUps(const SimulatedUps&) = delete;
  SimulatedUps& operator=(const SimulatedUps&) = delete;
  ~SimulatedUps() { Stop(); }

  // Starts an instance (extra: options of "start", such as "--device FILE").
  // False, with the script's output in Output(), when it does not come up.
  bool Start(const std::string& extra = "") {
    if (!Script("start " + extra)) return false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("export ", 0) == 0) line.erase(0, 7);
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
      if (name == "UPS_AGENT_PORT") port = value;
      if (name == "UPS_AGENT_UPS") ups = value;
      if (name == "SIMULATED_UPS_DIR") dir = value;
    }
    return !port.empty() && !ups.empty() && !dir.empty();
  }

  // Runs one action on the instance ("stop-driver", "set ups.load 50"...);
  // true when the script succeeded.
  bool Control(const std::string& action) {
    return !dir.empty() && Script("--dir '" + dir + "' " + action);
  }

  void Stop() {
    if (!dir.empty()) Control("stop");
    dir.clear();
  }

  const std::string& Output() const { return output; }

  std::string port, ups, dir;

 private:
  bool Script(const std::string& arguments) {
    output.clear();
    const std::string command = std::string("'") + SIMULATED_UPS_SCRIPT + "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    return pclose(pipe) == 0;
  }

  std::string output;
};
