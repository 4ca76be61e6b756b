/*
 * Makes a uniquely named directory for a test and deletes its whole tree afterwards.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace tovren::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tovren-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // A failed removal is ignored, since a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tovren::test
