// The Python modules under tests/fixtures/python, read whole.
//
// For the test programs, which define ZORBEL_FIXTURE_DIR; thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zorbel::test {

// The bytes of fixture `name`; a test failure (and an empty text) when it cannot be read.
inline std::string read_python_fixture(const std::string& name) {
  std::ifstream in(std::string(ZORBEL_FIXTURE_DIR) + "/python/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zorbel::test
