// Writes the policy of the fixture's start page, as one line on standard output. Each run is a
// new process, and so a new seed of the directive map's hash.

#include <cstdio>

#include "platform/webapp/assets/asset_lookup.hpp"
#include "platform/webapp/assets/generated_asset_table.hpp"

int main() {
  auto const configured = platform::webapp::default_csp_map("https://reports.invalid/security");
  auto const answer = platform::webapp::lookup_asset(platform::webapp::generated_asset_table(),
                                                     configured, true, "/");
  if (!answer || !answer->csp) return 1;
  std::printf("%s\n", answer->csp->c_str());
  return 0;
}
