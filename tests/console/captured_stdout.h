// Standard output of this process into a file while the object lives; what was printed
// can be read meanwhile.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>

class CapturedStdout {
 public:
  CapturedStdout() {
    fflush(stdout);
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    GetTempFileNameA(dir, "con", 0, path_);
    saved_ = _dup(_fileno(stdout));
    int fd = _open(path_, _O_WRONLY | _O_TRUNC | _O_BINARY);
    _dup2(fd, _fileno(stdout));
    _close(fd);
  }
  ~CapturedStdout() { Stop(); }
  // What was printed so far.
  std::string Text() const {
    fflush(stdout);
    std::string text;
    FILE* f = fopen(path_, "rb");
    if (f != NULL) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
      fclose(f);
    }
    return text;
  }
  // Puts standard output back; returns everything that was printed.
  std::string Stop() {
    if (saved_ < 0) return std::string();
    std::string text = Text();
    _dup2(saved_, _fileno(stdout));
    _close(saved_);
    saved_ = -1;
    DeleteFileA(path_);
    return text;
  }

 private:
  char path_[MAX_PATH];
  int saved_ = -1;
};
