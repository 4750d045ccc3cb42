#pragma once

#include <sqlite3.h>

#include <string>

#include "temp_folder.h"

// Files of the history tests.

// A folder of its own for each test, removed at its end.
class TempDir : public testsupport::TempFolder {
 public:
  TempDir() : testsupport::TempFolder("history-test") {}
};

// The first line PRAGMA quick_check answers for the file, through a
// connection of the caller's own ("ok" for a sound file), or why it failed.
inline std::string QuickCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    } else {
      result = sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return result;
}
