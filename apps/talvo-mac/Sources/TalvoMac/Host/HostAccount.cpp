#include "TalvoMac/Host/HostAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace talvo::mac {

namespace {

// The password database's entry; getpwuid_r may wait on the network (LDAP, sssd).
HostAccount lookUp() {
  const uid_t uid = ::getuid();
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  HostAccount account;
  if (found != nullptr) {
    if (found->pw_name != nullptr) account.name = found->pw_name;
    if (found->pw_dir != nullptr) account.home = found->pw_dir;
    if (found->pw_shell != nullptr) account.shell = found->pw_shell;
  }
  if (account.name.empty()) account.name = std::to_string(uid);
  return account;
}

}  // namespace

HostAccount HostAccount::current() {
  // The account cannot change while the app runs: it is looked up once.
  static const HostAccount entry = lookUp();
  HostAccount account = entry;
  if (account.home.empty()) {
    const char* home = std::getenv("HOME");
    account.home = home != nullptr && home[0] == '/' ? home : "/";
  }
  return account;
}

std::string HostAccount::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  return current().home;
}

}  // namespace talvo::mac
