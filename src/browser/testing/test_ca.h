// The test certificate authority lives in base/testing; browser tests name
// it here.
#pragma once

#include "base/testing/test_ca.h"

namespace wrenmoor::browser::testing {
using base::testing::MakeTestCertificates;
using base::testing::TestCertificates;
}  // namespace wrenmoor::browser::testing
