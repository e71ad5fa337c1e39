#pragma once
// Lets gtest print a link when a comparison fails; the token is printed too,
// since test tokens are made up.
#include <ostream>

#include "TalvoMac/App/Credentials.h"

namespace talvo::mac {

inline void PrintTo(const Credentials& credentials, std::ostream* out) {
  *out << "{backendURL \"" << credentials.backendURL << "\", userID \"" << credentials.userID << "\", token \""
       << credentials.token << "\"}";
}

}  // namespace talvo::mac
