/*
 * Writes a PipeMessage as line text: a Port message becomes "port:" and the port in decimal, so
 * 8080 gives "port:8080".
 */
#include "clients/desktop/src/single_instance/pipe_message.hpp"

#include <charconv>

namespace lensdeck {

void fmt_pipe_message(const PipeMessage& message, std::string& sink) {
  switch (message.kind) {
    case PipeMessage::Kind::Port: {
      char digits[8];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, message.port);
      (void)ec;  // five digits always fit
      sink += "port:";
      sink.append(digits, end);
      break;
    }
  }
}

}  // namespace lensdeck
