/*
 * Measures posting in two processes. For each run measurePostFloor starts a sink and this tool
 * again; floorPost, in that child, sends the bodies and prints three numbers, which the parent
 * reads back from the child's log once it has exited. The print in floorPost and the parse in
 * measurePostFloor must therefore change together.
 */
#include "throughput/post_floor.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <curl/curl.h>
#include <fmt/core.h>

#include "throughput/child.h"
#include "throughput/sink.h"

namespace agent::bench {

namespace {

// Claims the whole answer as consumed: a smaller count makes libcurl fail the transfer, and
// without a callback it would write the answer to stdout, among the numbers the parent parses.
size_t discardAnswer(char*, size_t size, size_t n, void*) {
  return size * n;
}

}  // namespace

int floorPost(const std::string& url, const std::string& eventsPath, int64_t batch) {
  std::ifstream in(eventsPath, std::ios::binary);
  if (!in || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL* h = curl_easy_init();
  if (h == nullptr) return 1;
  const std::string authorization = fmt::format("Authorization: Bearer {}", kApiKey);
  curl_slist* headers = nullptr;
  // "Expect:" without a value stops libcurl from adding its own Expect: 100-continue and waiting
  // for the reply.
  for (const char* header : {"Content-Type: application/json", authorization.c_str(), "Expect:"}) {
    headers = curl_slist_append(headers, header);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardAnswer);
  std::string body;
  std::string line;
  int64_t events = 0;
  int64_t bodies = 0;
  double cpu = 0;
  int status = 0;
  auto post = [&] {
    body += ']';
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    // libcurl keeps this pointer without copying, so body must stay untouched until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    const double start = threadCpuSeconds();
    CURLcode rc = curl_easy_perform(h);
    cpu += threadCpuSeconds() - start;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200) {
      fmt::print(stderr, "e2e_throughput: posting: {}, HTTP {}\n", curl_easy_strerror(rc), code);
      status = 1;
    }
    ++bodies;
    body.clear();
  };
  while (status == 0 && std::getline(in, line)) {
    // An empty body marks the start of an array, which is why post clears it. With a batch of 2,
    // events a, b, c go out as [a,b] and [c], the last through the post after the loop.
    body += body.empty() ? '[' : ',';
    body += line;
    if (++events % batch == 0) post();
  }
  if (status == 0 && !body.empty()) post();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  fmt::print("{} {} {:.0f}\n", events, bodies, cpu * 1e6);
  return status;
}

PostFloor measurePostFloor(const Options& o, const WorkDir& dir, const std::string& mode,
                           const std::string& eventsPath, int64_t batch, int64_t lines) {
  PostFloor f;
  for (int run = 0; run < o.runs; ++run) {
    const std::string tag = fmt::format("{}-post-floor-{}", mode, run);
    Sink sink = startSink(o, dir, tag, mode);
    const std::string log = dir.file(tag + ".log");
    Child c = Child::spawn(
        {o.self, "--floor-post", fmt::format("http://127.0.0.1:{}/v1/events", sink.port),
         eventsPath, std::to_string(batch)},
        log);
    c.wait();
    sink.process.stop();
    std::error_code ec;
    std::filesystem::remove(sink.outPath, ec);
    int64_t events = 0;
    int64_t bodies = 0;
    double micros = 0;
    std::istringstream answer(readFile(log));
    if (!(answer >> events >> bodies >> micros) || events == 0) {
      fmt::print(stderr, "e2e_throughput: the posting floor failed:\n{}\n", readFile(log));
      return {};
    }
    // Divided by input lines, not events, to compare with the agent's CPU per line: 400,000 us for
    // 200,000 alerts out of 2,000,000 lines is 0.2 us.
    const double perLine = micros / static_cast<double>(lines);
    // The first run sets best, since a minimum with the initial 0 would stay 0.
    f.best = run == 0 ? perLine : std::min(f.best, perLine);
    f.worst = std::max(f.worst, perLine);
  }
  fmt::print(
      "floor      {:<14} posting the agent's events again, {} to a body (libcurl, one "
      "connection): {:.3f} us/line best, {:.3f}-{:.3f} over {} runs\n",
      mode, batch, f.best, f.best, f.worst, o.runs);
  std::fflush(stdout);
  return f;
}

}  // namespace agent::bench
