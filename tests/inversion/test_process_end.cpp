// How a run of the binary ends when the world around it intervenes: a
// cancel (SIGTERM) or Ctrl-C (SIGINT) at any moment ends it as the signal's
// default action does, and leaves on the console what the log holds; a
// console that cannot be written ends it with status 38 and a message.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

using testing::RunFolder;

// A forward job of about 37,000 tetrahedra with 24 surface electrodes: its
// ordering, factorisation and solves take a good part of a second.
void write_forward_job(const RunFolder& f) {
  testing::BoxMeshSpec spec;
  spec.with_params = false;
  spec.xs = testing::even_lines(31, -3.0, 1.0);
  spec.ys = testing::even_lines(14, -7.0, 1.0);
  spec.zs = testing::even_lines(14, -14.0, 1.0);
  const Mesh mesh = testing::make_box_mesh(spec);
  testing::write_mesh_file(mesh, (f.path() / "mesh3d.dat").string(), false);
  std::ostringstream in;
  in << "Killed forward job\n0 1\n1\n100.0 -20.0\n24\n";
  for (int k = 0; k < 24; ++k) in << "1 " << k + 1 << ' ' << testing::grid_node(spec, mesh, 3 + k, 7, 14) << '\n';
  f.write("Vorn.in", in.str());
  std::ostringstream protocol;
  protocol << 21 << '\n';
  for (int a = 1; a <= 21; ++a) {
    protocol << a << " 1 " << a + 1 << " 1 " << a + 2 << " 1 " << a << " 1 " << a + 3 << " 0.5 -20\n";
  }
  f.write("protocol.dat", protocol.str());
}

class Cancelled : public ::testing::TestWithParam<int> {};

// Signals sent at moments spread over the first part of the run (reading,
// pattern, ordering, factorisation, solves) all end it by the signal.
TEST_P(Cancelled, AtAnyMomentTheRunEndsByTheSignal) {
  const int sig = GetParam();
  RunFolder f;
  write_forward_job(f);
  const auto begin = std::chrono::steady_clock::now();
  const testing::RunResult whole = f.run(1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(whole.status, 0) << whole.err;

  const std::string banner = " >> V o r n     C o m p l e x";
  for (int k = 0; k < 8; ++k) {
    const auto delay = std::chrono::duration<double>(seconds * 0.5 * k / 8.0);
    SCOPED_TRACE("signal after " + std::to_string(delay.count()) + " s");
    std::remove((f.path() / "Vorn.out").c_str());
    const testing::RunningProgram p = f.start(1);
    std::this_thread::sleep_for(delay);
    ::kill(p.pid, sig);
    const testing::RunResult r = f.finish(p);
    EXPECT_EQ(r.signal, sig) << "exit status " << r.status << "\n" << r.out;
    // The console holds every record written before the end, as the log does.
    if (f.read("Vorn.out").find(banner) != std::string::npos) {
      EXPECT_NE(r.out.find(banner), std::string::npos) << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, Cancelled, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Term" : "Int"); });

TEST(ConsoleFailure, FullConsoleEndsWithStatus38AndAMessage) {
  RunFolder f;
  f.write("Vorn.in", "t\n0 0\n");
  f.write("protocol.dat", "0\n");
  f.write("mesh3d.dat", "1 4 1 0.0 4 0\n1 1 2 3 4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n1\n");
  const testing::RunResult r = f.finish(f.start(0, "/dev/full"));
  EXPECT_EQ(r.status, 38);
  EXPECT_EQ(r.err, "error 38: write error on standard output: No space left on device\n");
  // The log was opened before the first console record and stops there.
  EXPECT_EQ(f.read("Vorn.out").find("Program ended normally"), std::string::npos);
}

}  // namespace
}  // namespace vorn
