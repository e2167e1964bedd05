/*
 * Serves each connection by writing any greeting, then echoing only if that write succeeded.
 */
#include "testing/echo_service.h"

namespace kelvo::testing {

EchoService::EchoService(std::string greeting)
    : service_([greeting = std::move(greeting)](int fd) {
        if (greeting.empty() || WriteAll(fd, greeting)) {
          EchoHandler(fd);
        }
      }) {}

}  // namespace kelvo::testing
