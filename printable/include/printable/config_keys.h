#pragma once

#include <map>
#include <string>
#include <vector>

// What a person wrote in a program's config file ('name = value' a line),
// checked before the option parser reads it, so that a wrong key is told
// with the file, the line and the nearest known key.
namespace printable {

// The FILE of "--config FILE" or "--config=FILE" (the last one given), or
// "" when there is none.
std::string ConfigPath(int argc, const char* const* argv);

// Reads the keys of the config file at path, with the line of each, into
// *lines. False at the first line that is not 'name = value' or whose name
// is not in known, with "<program>: FILE line N: ..." and the nearest known
// key in *output. A file that cannot be read is true with no lines: the
// option parser tells why. Blank lines and lines starting with '#', ';' or
// '[' are skipped; a name may be quoted.
bool CheckConfigKeys(const std::string& program, const std::string& path,
                     const std::vector<std::string>& known, std::map<std::string, int>* lines,
                     std::string* output);

}  // namespace printable
