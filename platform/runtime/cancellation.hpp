#pragma once

#include <boost/asio/cancellation_type.hpp>

namespace platform::runtime::detail {

/// Whether a cancellation slot's signal ends a suspended wait: any of terminal, partial or
/// total cancellation does; a signal of none of them leaves the wait alone.
inline bool ends_wait(boost::asio::cancellation_type type) {
  using boost::asio::cancellation_type;
  return (type & (cancellation_type::terminal | cancellation_type::partial |
                  cancellation_type::total)) != cancellation_type::none;
}

}  // namespace platform::runtime::detail
