#include "support/run_folder.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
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

}  // namespace

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunFolder::RunFolder() : path_(fresh_temp_dir()) {}

RunFolder::~RunFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void RunFolder::write(const std::string& name, const std::string& text) const {
  std::ofstream out(path_ / name, std::ios::binary);
  out << text;
}

std::string RunFolder::read(const std::string& name) const { return read_file(path_ / name); }

bool RunFolder::exists(const std::string& name) const { return fs::exists(path_ / name); }

RunResult RunFolder::run(int threads) const {
  const fs::path out = path_ / ".stdout", err = path_ / ".stderr";
  const std::string environment = threads >= 1 ? "OMP_NUM_THREADS=" + std::to_string(threads) + " " : "";
  const std::string command = "cd '" + path_.string() + "' && " + environment + "'" + VORN_BINARY + "' >'" +
                              out.string() + "' 2>'" + err.string() + "' </dev/null";
  const int raw = std::system(command.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

std::string banner_and_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[64];
  std::snprintf(date, sizeof date, " >> Date: %02d-%02d-%04d\n", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900);
  return "\n\n >> V o r n     C o m p l e x   R e s i s t i v i t y    M o d e l    v1.1 <<\n\n" +
         std::string(date);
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

MessageCapture::MessageCapture() {
  log_file().open("Vorn.out");
  console().capture(&console_);
}

MessageCapture::~MessageCapture() {
  if (!finished_) finish();
}

void MessageCapture::finish() {
  console().capture(nullptr);
  log_file().close();
  log_ = read_file("Vorn.out");
  finished_ = true;
}

}  // namespace vorn::testing
