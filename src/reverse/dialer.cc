/*
 * Provides the gateway Dialer: a copyable function object holding the TLS config, address,
 * hostname, hello, logger and time limits. Each call checks the client certificate count, connects
 * over TCP with TLS, confirms the handshake and the hostname, and runs the hello exchange. Every
 * failure after the connect closes the connection and is wrapped with the name of its step. Two
 * free helpers check the certificate count and build the dialled address.
 */
#include "reverse/dialer.h"

#include <stop_token>

#include "reverse/hello.h"

namespace kelvo::reverse {

// Checks only how many certificates there are, not their content: two certificates give
// "length=2".
Error checkCertificateValid(const net::TLSConfig& cfg) {
  if (cfg.certificates.size() != 1) {
    return Error::make("don't know which cert to check: length=" +
                       std::to_string(cfg.certificates.size()));
  }
  return {};
}

// For example, ("gw", 443) gives "gw:443".
std::string gatewayAddress(std::string_view hostname, uint16_t port) {
  return std::string(hostname) + ":" + std::to_string(port);
}

namespace {

class GatewayDial {
 public:
  GatewayDial(std::shared_ptr<const net::TLSConfig> cfg, std::string hostname, uint16_t port,
              ::reverse::ClientHello hello, Logger logger, GatewayDialerOptions options)
      : cfg_(std::move(cfg)),
        addr_(gatewayAddress(hostname, port)),
        hostname_(std::move(hostname)),
        hello_(std::move(hello)),
        logger_(std::move(logger)),
        options_(options) {}

  // The certificate count is checked on every call, before any network activity, and its error is
  // returned without a wrap.
  Result<net::ConnPtr> operator()(const Context& ctx) const {
    if (Error err = checkCertificateValid(*cfg_); !err.ok()) {
      return err;
    }

    net::DialOptions dialOptions;
    dialOptions.timeout = options_.handshakeTimeout;
    dialOptions.keepAlive = std::chrono::seconds(15);
    dialOptions.userTimeout = options_.userTimeout;
    auto dialed = net::DialTLS(ctx, addr_, *cfg_, dialOptions);
    if (!dialed.ok()) {
      return dialed.error().wrap("tcp.dial");
    }
    net::TLSConnPtr conn = std::move(*dialed);

    // Handshake failures are logged as a warning here, as well as returned wrapped.
    if (Error err = conn->handshake(); !err.ok()) {
      (void)conn->close();
      logger_.warn("tls handshake", {Field::error(err)});
      return err.wrap("tls handshake");
    }
    if (Error err = conn->verifyHostname(hostname_); !err.ok()) {
      (void)conn->close();
      logger_.warn("tls verify hostname", {Field::error(err)});
      return err.wrap("verify hostname");
    }

    if (Error err = hello(ctx, *conn); !err.ok()) {
      (void)conn->close();
      return err.wrap("clientHello");
    }

    net::TLSState st = conn->state();
    logger_.debug("connected", {Field::uinteger("version", st.version),
                                Field::boolean("handshake", st.handshakeComplete),
                                Field::string("server_name", st.serverName)});
    logger_.info("connected to gateway");
    return net::ConnPtr(std::move(conn));
  }

 private:
  // The read deadline bounds the whole hello exchange to helloTimeout from now.
  Error hello(const Context& ctx, net::TLSConn& conn) const {
    (void)conn.setReadDeadline(
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.helloTimeout));
    Error err;
    {
      // The hello read has no other way to notice a cancellation; closing the
      // connection wakes it.
      std::stop_callback onCancel(ctx.token(), [&conn] { (void)conn.close(); });
      err = clientHello(conn, hello_, logger_);
    }
    // Checked before `err`, so a hello woken by the cancellation reports the context's error
    // rather than the read error from the closed connection.
    if (ctx.done()) {
      return ctx.err();
    }
    if (!err.ok()) {
      return err;
    }
    // From here on the connection carries gRPC, which waits as long as it
    // likes and cares nothing for record boundaries.
    (void)conn.setReadDeadline(std::nullopt);
    conn.readManyRecords();
    return {};
  }

  // All fields are const and the config is shared, so copies of the Dialer can be called from
  // several threads.
  const std::shared_ptr<const net::TLSConfig> cfg_;
  const std::string addr_;
  const std::string hostname_;
  const ::reverse::ClientHello hello_;
  const Logger logger_;
  const GatewayDialerOptions options_;
};

}  // namespace

Dialer GatewayDialer(std::shared_ptr<const net::TLSConfig> cfg, std::string hostname, uint16_t port,
                     ::reverse::ClientHello hello, Logger logger, GatewayDialerOptions options) {
  return GatewayDial(std::move(cfg), std::move(hostname), port, std::move(hello), std::move(logger),
                     options);
}

}  // namespace kelvo::reverse
