#include "support/run_folder.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn::testing {

namespace fs = std::filesystem;

namespace {

fs::path fresh_temp_dir() {
  static std::atomic<int> counter{0};
  for (;;) {
    fs::path p = fs::temp_directory_path() /
                 ("vorn-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
    if (ec) throw std::runtime_error("cannot create " + p.string());
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

RunFolder::RunFolder() : path_(fresh_temp_dir()) {}

RunFolder::~RunFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void RunFolder::write(const std::string& name, const std::string& text) const {
  std::ofstream out(path_ / name, std::ios::binary);
  out << text;
}

std::string RunFolder::read(const std::string& name) const { return slurp(path_ / name); }

bool RunFolder::exists(const std::string& name) const { return fs::exists(path_ / name); }

RunResult RunFolder::run() const {
  const fs::path out = path_ / ".stdout", err = path_ / ".stderr";
  const std::string command = "cd '" + path_.string() + "' && '" + VORN_BINARY + "' >'" +
                              out.string() + "' 2>'" + err.string() + "' </dev/null";
  const int raw = std::system(command.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

std::string crlf(const std::string& text) {
  std::string s;
  s.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

ScopedCurrentDir::ScopedCurrentDir() : previous_(fs::current_path()), path_(fresh_temp_dir()) {
  fs::current_path(path_);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
  fs::remove_all(path_, ec);
}

}  // namespace vorn::testing
