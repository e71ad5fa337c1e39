#pragma once
// Base fixture of the app's tests: each test runs in its own private profile.
#include <gtest/gtest.h>

#include "TempProfile.h"

namespace talvo::mac::testing {

class AppTest : public ::testing::Test {
 protected:
  TempProfile profile;
};

}  // namespace talvo::mac::testing
