#pragma once

#include <cstddef>
#include <string>

#include "platform/export.h"

// Files that hold a secret: a password, a private key. Every program and
// library of the project checks them the same way before it uses one: the
// path names a regular file itself (not a symbolic link, a FIFO or a
// device), and users other than its owner and its group have no access to
// it. The file is opened without blocking, so a FIFO put in its place is
// refused instead of stopping the caller.
namespace platform {

// Reads the secret file at path, at most maxBytes of it, into *content.
// True on success. False leaves *content empty and says in *problem what is
// wrong with the file and how to mend it, naming what (for example "the NATS
// password file") and the path; the text never holds the file's content.
PLATFORM_API bool ReadSecretFile(const std::string& path, const char* what, size_t maxBytes,
                                 std::string* content, std::string* problem);

// The first line of a secret file (a password), without its line end. False
// as ReadSecretFile, and also when that line is empty, longer than maxBytes
// or holds a control character.
PLATFORM_API bool ReadSecretLine(const std::string& path, const char* what, size_t maxBytes,
                                 std::string* line, std::string* problem);

// The same checks for a file that another library opens itself by its path
// (a TLS private key): nothing is read. True when the file passes them.
PLATFORM_API bool CheckSecretFile(const std::string& path, const char* what,
                                  std::string* problem);

// Overwrites a secret in memory before it is dropped.
PLATFORM_API void WipeSecret(std::string* secret);

}  // namespace platform
