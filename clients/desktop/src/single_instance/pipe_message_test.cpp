/*
 * Checks the line form of Port messages for 0, 65535 and typical values, and checks that
 * formatting appends to a sink that is already non-empty.
 */
#include "clients/desktop/src/single_instance/pipe_message.hpp"

#include <gtest/gtest.h>

namespace lensdeck {
namespace {

TEST(PipeMessage, PortLineIsPlainDecimalWithoutLineFeed) {
  for (auto [port, line] : {std::pair<std::uint16_t, const char*>{8080, "port:8080"},
                            {0, "port:0"},
                            {7, "port:7"},
                            {65535, "port:65535"}}) {
    std::string sink = "x";
    fmt_pipe_message(PipeMessage::Port(port), sink);
    EXPECT_EQ(sink, std::string("x") + line);  // appends, never replaces
  }
}

}  // namespace
}  // namespace lensdeck
