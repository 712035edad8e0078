#pragma once

#include <cstdint>
#include <string>

namespace lensdeck {

/// A message for every pipe client, sent through `IpcState::message_tx` and owned by the
/// broadcaster once received.
struct PipeMessage {
  enum class Kind { Port };

  Kind kind = Kind::Port;
  std::uint16_t port = 0;

  static PipeMessage Port(std::uint16_t port) { return PipeMessage{Kind::Port, port}; }
};

/// Appends the line form of `message` to `sink`, without a line feed: for `Port`, "port:" and
/// the port in decimal. Fails only when the sink fails, which a string never does.
void fmt_pipe_message(const PipeMessage& message, std::string& sink);

}  // namespace lensdeck
