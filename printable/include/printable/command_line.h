#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "printable/config_keys.h"

// The parse of a program's command line and --config file with CLI11, the
// same for every program: the file's keys checked first (so a wrong key is
// told with its file, line and the key meant), then CLI11, whose refusals,
// --help and --version come back as text instead of exceptions. Header only:
// a program that includes it has CLI11 on its include path.
namespace printable {

enum class CommandLine {
  Run,    // the options are in the app's variables
  Help,   // the help or version text is in *output: print it, exit 0
  Error,  // the reason is in *output: print it, exit 2
};

// The long names of app's options as a config file writes them.
inline std::vector<std::string> ConfigKeys(const CLI::App& app) {
  std::vector<std::string> known;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      if (name != "help" && name != "version" && name != "config") known.push_back(name);
    }
  }
  return known;
}

// Parses argv into app. configLines (may be null) gets each key of the
// --config file with its line, for a caller that tells where a refused
// value came from; it stays empty when a key was refused.
inline CommandLine ParseCommandLine(const std::string& program, CLI::App& app, int argc,
                                    const char* const* argv, std::string* output,
                                    std::map<std::string, int>* configLines = nullptr) {
  const std::string configPath = ConfigPath(argc, argv);
  if (!configPath.empty()) {
    std::map<std::string, int> lines;
    if (!CheckConfigKeys(program, configPath, ConfigKeys(app), &lines, output)) {
      return CommandLine::Error;
    }
    if (configLines != nullptr) *configLines = std::move(lines);
  }
  // Nothing past this block throws.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    if (app.exit(e, out, err) == 0) {
      *output = out.str();
      return CommandLine::Help;
    }
    *output = err.str();
    return CommandLine::Error;
  }
  return CommandLine::Run;
}

}  // namespace printable
