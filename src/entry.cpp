// The program's entry point: install the Linux platform, then run.
// Command-line arguments are not read: a start from the desktop, from the
// start-on-login entry or by hand behaves the same.
#include "main/app.hpp"
#include "platform/linux/services.hpp"
#include "shell/services.hpp"

int main() {
  solvane::shell::install_services(solvane::platform::make_linux_services());
  solvane::run_app();
}
