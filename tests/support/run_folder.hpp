// A scratch folder for a run of the vorn binary: write the input files, run
// the program there, read what it wrote.
#pragma once

#include <filesystem>
#include <string>

namespace vorn::testing {

struct RunResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

class RunFolder {
 public:
  RunFolder();   // a fresh temporary folder
  ~RunFolder();  // removes it
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file; "\n" in `text` is written as is.
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Runs the vorn binary in the folder.
  RunResult run() const;

 private:
  std::filesystem::path path_;
};

// Text with every "\n" turned into "\r\n" (records as the program writes them).
std::string crlf(const std::string& text);

// Makes the current directory a fresh temporary folder for the life of the
// object (for tests that call writers which use the current folder).
class ScopedCurrentDir {
 public:
  ScopedCurrentDir();
  ~ScopedCurrentDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_, path_;
};

}  // namespace vorn::testing
