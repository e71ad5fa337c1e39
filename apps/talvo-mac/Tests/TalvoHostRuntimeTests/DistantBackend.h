#pragma once
// A backend far away behind https, as a hosted one is, in front of a plain
// server on loopback: the connect's round trip passes before any byte goes,
// then every piece travels `oneWay` each way. Its authority is trusted
// through SSL_CERT_FILE while it lives, by this process and its children.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "TestAuthority.h"
#include "testing/DelayingForwarder.h"
#include "testing/SequencingFront.h"
#include "testing/TLSTerminator.h"

namespace talvo::runtime::test {

class DistantBackend {
 public:
  explicit DistantBackend(int backendPort, std::chrono::milliseconds oneWay) {
    authority_.issue("loopback", "IP:127.0.0.1");
    trusted_.emplace("SSL_CERT_FILE", authority_.file("ca.pem"));
    front_ = std::make_unique<::talvo::testing::SequencingFront>(backendPort);
    tls_ = std::make_unique<::talvo::testing::TLSTerminator>(front_->port(), authority_.file("loopback.pem"),
                                                             authority_.file("loopback.key"));
    link_ = std::make_unique<::talvo::testing::DelayingForwarder>(tls_->port(), [oneWay](std::size_t) {
      return ::talvo::testing::DelayingForwarder::Link{2 * oneWay, oneWay};
    });
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(link_->port()); }

 private:
  TestAuthority authority_;
  std::optional<ScopedEnvironment> trusted_;
  std::unique_ptr<::talvo::testing::SequencingFront> front_;
  std::unique_ptr<::talvo::testing::TLSTerminator> tls_;
  std::unique_ptr<::talvo::testing::DelayingForwarder> link_;
};

}  // namespace talvo::runtime::test
