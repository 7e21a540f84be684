// The shared test data (the fingerprint prints) beside the repository, and what a test does
// when it is not there.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Folder of the fingerprint test images: $DIRO_FINGERPRINTS, else data/fingerprints of the shared
// folder whose path the build passes in.
std::string fingerprintDataDir();

namespace diro::test {

// True when a test whose prints cannot be read must fail rather than skip: when the folder is
// there (a file is missing or damaged), and under CI (CI=true), where the tests on real prints
// must never stop running unnoticed.
bool PrintsRequired();

// Why the prints could not be had, naming the folder.
std::string PrintsMissingMessage();

} // namespace diro::test

// Ends the current test (or its fixture's SetUp) unless `loaded` holds: a skip while the print
// folder is absent, a failure when PrintsRequired().
#define DIRO_REQUIRE_PRINTS(loaded)                                                                          \
    do {                                                                                                     \
        if (!(loaded)) {                                                                                     \
            if (::diro::test::PrintsRequired()) FAIL() << ::diro::test::PrintsMissingMessage();              \
            GTEST_SKIP() << ::diro::test::PrintsMissingMessage();                                            \
        }                                                                                                    \
    } while (0)
