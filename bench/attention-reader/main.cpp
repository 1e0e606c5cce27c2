// The strict attention reader against a plain DOM parse of the same body, in
// the same run: a 1 MiB reply holding 50,000 counts. The ratio is the
// reader's median time over the DOM parse's median time (lower is better).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "poller/attention.hpp"

namespace {

constexpr std::size_t kBodySize = 1u << 20;
constexpr int kCounts = 50'000;
constexpr int kRounds = 31;

std::string make_body() {
  std::string body = R"({"attention_version":"v-2024-bench","counts":{)";
  for (int i = 0; i < kCounts; ++i) {
    if (i) body += ',';
    body += fmt::format(R"("item-{:06}":{})", i, (i * 7919u) % 100'000u);
  }
  body += R"(},"padding":")";
  if (body.size() + 2 < kBodySize) body.append(kBodySize - body.size() - 2, 'p');
  body += "\"}";
  return body;
}

template <class F>
double median_ms(F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  const std::string body = make_body();
  std::size_t sink = 0;

  const double reader = median_ms([&] {
    auto r = solvane::parse_attention_response(body);
    if (!r || r->counts.size() != kCounts) {
      std::fprintf(stderr, "reader rejected the body\n");
      std::exit(1);
    }
    sink += r->counts.size();
  });
  const double dom = median_ms([&] {
    auto j = nlohmann::json::parse(body);
    sink += j["counts"].size();
  });

  std::printf("body: %zu bytes, %d counts, %d rounds (checksum %zu)\n", body.size(), kCounts, kRounds, sink);
  std::printf("parse_attention_response: %.3f ms median\n", reader);
  std::printf("nlohmann::json::parse (DOM): %.3f ms median\n", dom);
  std::printf(
      "attention-reader: %.2fx parse_attention_response time over nlohmann DOM parse time (1 MiB, 50000 counts)\n",
      reader / dom);
  return 0;
}
