#pragma once
#include "shell/services.hpp"

namespace solvane::platform {

// The Linux implementation of every process-wide service.
shell::Services make_linux_services();

// Network pieces, portable but kept with the platform: a libcurl client and an
// Asio loopback listener.
std::shared_ptr<shell::HttpClientFactory> make_curl_http_factory();
std::shared_ptr<shell::LoopbackServerFactory> make_loopback_factory();

// A new GTK/WebKit application builder.
std::unique_ptr<shell::AppBuilder> make_gtk_app_builder();

}  // namespace solvane::platform
