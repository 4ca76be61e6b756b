#pragma once
// The account routes end to end, on the shared route fixture.
#include <optional>
#include <string>

#include "support/route_fixture.h"

namespace tovren::test {

class AccountRoutes : public LocalRoutesTest {
 protected:
  using LocalRoutesTest::post;
  // A POST without a body.
  LocalReply post(const std::string& target) { return LocalRoutesTest::post(target, std::nullopt); }
};

}  // namespace tovren::test
