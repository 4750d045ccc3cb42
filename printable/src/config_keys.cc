#include "printable/config_keys.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "printable/nearest.h"
#include "printable/printable.h"

namespace printable {
namespace {

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string ConfigPath(int argc, const char* const* argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (std::strncmp(argv[i], "--config=", 9) == 0) {
      path = argv[i] + 9;
    }
  }
  return path;
}

bool CheckConfigKeys(const std::string& program, const std::string& path,
                     const std::vector<std::string>& known, std::map<std::string, int>* lines,
                     std::string* output) {
  std::ifstream in(path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = Trimmed(line);
    if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[') continue;
    const size_t equals = text.find('=');
    std::string key = Trimmed(text.substr(0, equals));
    const bool quoted =
        key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front();
    if (quoted) {
      key = key.substr(1, key.size() - 2);
    }
    const std::string where = program + ": " + Escaped(path) + " line " + std::to_string(number);
    if (equals == std::string::npos) {
      *output = where + ": '" + Escaped(text) + "' is not 'name = value'\n";
      return false;
    }
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      *output = where + ": unknown key '" + Escaped(key) + "'" + DidYouMean(key, known) +
                "; the keys are the long options without their dashes (see " + program +
                " --help)\n";
      return false;
    }
    lines->emplace(key, number);
  }
  return true;
}

}  // namespace printable
