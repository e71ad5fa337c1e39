#pragma once
// The current user as the password database knows them, and the home
// directory the app works in.
#include <string>

namespace talvo::mac {

struct HostAccount {
  /// Login name; the numeric user ID when the database has no entry.
  std::string name;
  /// Home directory of the entry; $HOME or "/" without one.
  std::string home;
  /// Login shell of the entry; may be empty.
  std::string shell;

  /// The database is asked once per run: the account cannot change meanwhile,
  /// and the first call may wait on the network (LDAP, sssd).
  static HostAccount current();
  /// $HOME when it is an absolute path, else the database's home directory.
  static std::string homeDirectory();
};

}  // namespace talvo::mac
