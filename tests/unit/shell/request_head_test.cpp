#include "shell/request_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace solvane::shell {
namespace {

using Progress = RequestHeadReader::Progress;

TEST(RequestHead, TheTargetIsTakenAsSentWhateverTheMethodVersionOrLineEnds) {
  struct Case {
    std::string bytes;
    Progress progress;
    std::string method, target;
  };
  const std::string cookie = "Cookie: " + std::string(10 * 1024, 'c') + "\r\n";
  for (const Case& c : {
           Case{"GET /cb?code=a?b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Progress::complete, "GET", "/cb?code=a?b"},
           Case{"GET /cb?code=x HTTP/1.1\r\n" + cookie + "\r\n", Progress::complete, "GET", "/cb?code=x"},
           Case{"HEAD /cb?code=x HTTP/1.1\r\n\r\n", Progress::complete, "HEAD", "/cb?code=x"},
           Case{"GET /cb?code=x HTTP/1.0\nHost: a\n\n", Progress::complete, "GET", "/cb?code=x"},
           Case{"BREW /%zz?a=b c HTTP/2.0\r\nA: b\n\r\nbody", Progress::complete, "BREW", "/%zz?a=b"},
           Case{"\r\n\nGET /after-empty-lines\r\n\r\n", Progress::complete, "GET", "/after-empty-lines"},
           Case{"GET  /two-blanks HTTP/1.1\r\n\r\n", Progress::complete, "GET", ""},
           Case{"NOBLANK\r\n\r\n", Progress::complete, "NOBLANK", ""},
           Case{"GET /x HTTP/1.1\r\nA: b\r\n\r", Progress::incomplete, "GET", "/x"},
           Case{"GET /x HTTP/1.1\r\nA: \rb\r\n", Progress::incomplete, "GET", "/x"},
           Case{"GET /cb?code=x HTTP/1.1", Progress::incomplete, "GET", "/cb?code=x"},
       }) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    RequestHeadReader whole;
    EXPECT_EQ(whole.feed(c.bytes), c.progress);
    EXPECT_EQ(whole.method(), c.method);
    EXPECT_EQ(whole.target(), c.target);

    RequestHeadReader trickled;
    for (char b : c.bytes) trickled.feed(std::string_view(&b, 1));
    EXPECT_EQ(trickled.progress(), c.progress);
    EXPECT_EQ(trickled.target(), c.target);
  }
}

TEST(RequestHead, AHeadOverTheCapEndsTheReadingAndHoldsNoMoreThanTheCap) {
  const std::string line = "GET /cb?code=x HTTP/1.1\r\n";
  const std::string fields = "A: " + std::string(20, 'a') + "\r\n";
  const std::size_t exact = line.size() + fields.size() + 2;
  struct Case {
    std::string bytes;
    std::size_t cap;
    Progress progress;
    std::string target;
  };
  for (const Case& c : {
           Case{line + fields + "\r\n", exact, Progress::complete, "/cb?code=x"},
           Case{line + fields + "\r\n", exact - 1, Progress::fields_too_long, "/cb?code=x"},
           Case{line + "\r\n", line.size() + 1, Progress::fields_too_long, "/cb?code=x"},
           Case{"GET /cb?code=" + std::string(100, 'a'), 20, Progress::line_too_long, "/cb?code=aaaaaaa"},
           Case{std::string(100, '\n'), 20, Progress::line_too_long, ""},
       }) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    for (std::size_t chunk : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      RequestHeadReader reader(c.cap);
      for (std::size_t at = 0; at < c.bytes.size(); at += chunk)
        reader.feed(std::string_view(c.bytes).substr(at, chunk));
      EXPECT_EQ(reader.progress(), c.progress);
      EXPECT_EQ(reader.target(), c.target);
    }
  }

  // At the real cap: megabytes of endless header lines or of one endless
  // request line keep at most the request line.
  RequestHeadReader fields_flood;
  fields_flood.feed(line);
  std::string megabyte;
  while (megabyte.size() < 1024 * 1024) megabyte += "X-Filler: " + std::string(100, 'b') + "\r\n";
  EXPECT_EQ(fields_flood.feed(megabyte), Progress::fields_too_long);
  EXPECT_EQ(fields_flood.feed(megabyte + "\r\n\r\n"), Progress::fields_too_long);
  EXPECT_LT(fields_flood.held(), 2 * line.size());

  for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}, std::size_t{16 * 1024}}) {
    RequestHeadReader line_flood;
    line_flood.feed("GET /cb?code=");
    const std::string piece(chunk, 'a');
    for (std::size_t fed = 0; fed < 1024 * 1024; fed += chunk) line_flood.feed(piece);
    EXPECT_EQ(line_flood.feed(" HTTP/1.1\r\n\r\n"), Progress::line_too_long);
    EXPECT_EQ(line_flood.target().size(), REQUEST_HEAD_CAP - 4);
    EXPECT_EQ(line_flood.held(), REQUEST_HEAD_CAP) << "a line at the cap holds the cap, not twice it";
  }
}

}  // namespace
}  // namespace solvane::shell
