// Fault recovery for gRPC method handlers.
//
//   grpc::Status Echo(grpc::ServerContext*, const Data* in, Data* out) override {
//     return serve::Recover([&] { return echo(*in, *out); });
//   }
//
// gRPC would answer an escaping exception with a generic UNKNOWN; the gateway
// must instead see INTERNAL with the fault's description, while the server,
// the connection and every other call go on.
#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <string>

namespace kelvo::serve {

template <class F>
grpc::Status Recover(F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "unknown exception");
  }
}

}  // namespace kelvo::serve
