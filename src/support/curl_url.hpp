#pragma once
// Owning libcurl URL handles and reading their parts into owned strings.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace solvane {

struct CurlUrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// A libcurl URL handle; empty when libcurl is out of memory.
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlCleanup>;
inline CurlUrlHandle make_curl_url() { return CurlUrlHandle(curl_url()); }

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
// A string that libcurl allocated, freed by libcurl.
using CurlString = std::unique_ptr<char, CurlFree>;

// One part of the URL, or nothing when libcurl refuses it. libcurl can hand
// back a part together with an error (a host name whose conversion to its
// ASCII form failed), so what it returns is owned before the result is read.
inline std::optional<std::string> curl_url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(handle, part, &raw, flags);
  const CurlString value(raw);
  if (rc != CURLUE_OK || !value) return std::nullopt;
  return std::string(value.get());
}

}  // namespace solvane
