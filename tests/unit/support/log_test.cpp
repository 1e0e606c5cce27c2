#include "support/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fakes.hpp"

using namespace solvane;

namespace {

TEST(LogLine, TagTextAndOneLineEvenWithBreaksInTheValue) {
  fakes::LogCapture log;
  log_line("solvane-auth", "opening browser for consent");
  logf("solvane-notifier", "notification sent total={}", 3);
  logf("solvane", "sign-in failed: {}", "bad\nline\r");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[solvane-auth] opening browser for consent",
                                                   "[solvane-notifier] notification sent total=3",
                                                   "[solvane] sign-in failed: bad\\nline\\r"}));
}

// Standard error is a pipe here; lines well above the pipe's atomic write
// size must still arrive whole from many threads at once.
TEST(LogLine, LinesFromManyThreadsArriveWholeOnStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  close(fds[1]);

  std::string captured;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) captured.append(buf, static_cast<size_t>(n));
  });

  constexpr int kThreads = 8, kLines = 50;
  const std::size_t kWidth = 10000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t, kWidth] {
      for (int i = 0; i < kLines; ++i)
        log_line("t" + std::to_string(t), std::string(kWidth, static_cast<char>('a' + t)));
    });
  for (auto& w : writers) w.join();

  dup2(saved, STDERR_FILENO);  // closes the pipe's last write end: the reader ends
  close(saved);
  reader.join();
  close(fds[0]);

  std::istringstream in(captured);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 5 + kWidth) << "line " << count << " was split or merged";
    const char letter = line[line.size() - 1];
    EXPECT_EQ(line.substr(0, 5), std::string("[t") + static_cast<char>('0' + (letter - 'a')) + "] ");
    EXPECT_EQ(line.find_first_not_of(letter, 5), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
