/*
 * Builds a throwaway certificate chain in a temporary directory, running the openssl tool three
 * times during construction: a self-signed authority, a leaf request, and the leaf signed with the
 * authority's key. Callers then only ask for file paths, which hold while the object lives,
 * because the directory is removed with it.
 */
#pragma once
// A test certificate authority and a certificate for 127.0.0.1 it issued,
// made with the openssl tool: "ca.pem", "leaf.pem" and "leaf.key".
#include <initializer_list>

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace talvo::mac::testing {

class TestAuthority {
 public:
  TestAuthority() {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Corp Intercept Authority/O=Corp"});
    // TLS clients match an IP host against subjectAltName, not the CN, so the address comes in
    // through this extension file.
    QFile extensions(path(QStringLiteral("leaf.ext")));
    EXPECT_TRUE(extensions.open(QIODevice::WriteOnly));
    extensions.write("subjectAltName=IP:127.0.0.1\n");
    extensions.close();
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "leaf.key",
             "-out", "leaf.csr", "-subj", "/CN=leaf"});
    openssl({"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "1",
             "-extfile", "leaf.ext", "-out", "leaf.pem"});
  }
  QString path(const QString& name) const { return directory_.filePath(name); }

 private:
  // Runs in the temporary directory, so bare file names resolve there. A failing step is recorded
  // and the constructor carries on.
  void openssl(std::initializer_list<const char*> words) {
    QStringList arguments;
    for (const char* word : words) arguments << QString::fromUtf8(word);
    QProcess process;
    process.setWorkingDirectory(directory_.path());
    process.start(QStringLiteral("openssl"), arguments);
    EXPECT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  }
  QTemporaryDir directory_;
};

}  // namespace talvo::mac::testing
