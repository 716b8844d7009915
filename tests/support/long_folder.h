// Nested folders named with one letter over and over, for the tests of long paths: the
// innermost folder's path has exactly the number of UTF-16 units asked for. A letter of two
// units (outside the Basic Multilingual Plane) leaves a name one unit short at times, which
// an "x" fills. They are made with the wide calls and removed, with the files put into
// them, with the object.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The text in the process's ANSI code page (UTF-8 in a test program with the programs'
// manifest).
inline std::string AnsiText(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0,
                              NULL, NULL);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, NULL,
                        NULL);
  }
  return out;
}

inline std::wstring WideText(const std::string& text) {
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n);
  }
  return out;
}

// The temporary folder, with its trailing backslash.
inline std::wstring WideTempDir() {
  WCHAR temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp, n < MAX_PATH ? n : 0);
}

class LongFolder {
 public:
  // A folder name holds at most this many letters (ext4 takes 255 bytes, Wine's names are
  // UTF-8 there).
  static const size_t kNameLetters = 80;

  // The folders beneath base (which is made too) whose innermost path has the units.
  static std::vector<std::wstring> PathsFor(const std::wstring& base, const std::wstring& letter,
                                            size_t letters) {
    std::vector<std::wstring> paths = {base};
    std::wstring path = base;
    while (path.size() < letters) {
      size_t need = letters - path.size();  // with the backslash
      size_t name = need - 1 <= kNameLetters ? need - 1 : kNameLetters;
      if (need - 1 - name == 1) name -= 2;  // the next name would be empty
      if (name == 0) break;
      path += L"\\";
      for (size_t i = 0; i + letter.size() <= name; i += letter.size()) path += letter;
      for (size_t i = 0; i < name % letter.size(); ++i) path += L"x";
      paths.push_back(path);
    }
    return paths;
  }

  LongFolder(const std::wstring& base, const std::wstring& letter, size_t letters)
      : paths_(PathsFor(base, letter, letters)) {
    made_ = paths_.back().size() == letters;
    for (const std::wstring& p : paths_) {
      if (!CreateDirectoryW(p.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
        made_ = false;
      }
    }
  }
  ~LongFolder() {
    for (const std::wstring& f : files_) DeleteFileW(f.c_str());
    for (size_t i = paths_.size(); i > 0; --i) RemoveDirectoryW(paths_[i - 1].c_str());
  }
  LongFolder(const LongFolder&) = delete;
  LongFolder& operator=(const LongFolder&) = delete;

  bool made() const { return made_; }
  const std::wstring& path() const { return paths_.back(); }
  // The folder that holds the innermost one.
  const std::wstring& parent() const { return paths_[paths_.size() - 2]; }

  // A copy of the file into the folder given (the innermost one by default), or an empty
  // file when from is empty; its path, or "" when that failed.
  std::wstring Put(const std::wstring& name, const std::wstring& from = L"",
                   const std::wstring& folder = L"") {
    std::wstring to = (folder.empty() ? path() : folder) + L"\\" + name;
    bool done;
    if (from.empty()) {
      HANDLE f = CreateFileW(to.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
      done = f != INVALID_HANDLE_VALUE;
      if (done) CloseHandle(f);
    } else {
      done = CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
    }
    if (!done) return std::wstring();
    files_.push_back(to);
    return to;
  }
  // A file that the program under test writes there, removed with the folder too.
  void Track(const std::wstring& file) { files_.push_back(file); }

 private:
  std::vector<std::wstring> paths_;
  std::vector<std::wstring> files_;
  bool made_ = false;
};
