#pragma once
// A certificate authority and server certificates signed by it, made with the
// openssl tool, for tests that serve https on loopback.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TestSupport.h"

namespace talvo::runtime::test {

class TestAuthority {
 public:
  TestAuthority() {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Talvo Test Authority"});
  }
  std::string file(const std::string& name) const { return directory_ / name; }
  /// Issues "<name>.pem" and "<name>.key" for the subject alternative name.
  void issue(const std::string& name, const std::string& alternativeName) {
    writeFile(directory_ / (name + ".ext"), "subjectAltName=" + alternativeName + "\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key",
             "-out", name + ".csr", "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "1",
             "-extfile", name + ".ext", "-out", name + ".pem"});
  }

 private:
  void openssl(std::vector<std::string> arguments) {
    const auto made =
        RuntimeProcess::run(RuntimeCommand{"/usr/bin/openssl", std::move(arguments), directory_.path().string(), {}});
    if (made.status != 0) throw std::runtime_error(made.output);
  }
  TemporaryDirectory directory_;
};

}  // namespace talvo::runtime::test
