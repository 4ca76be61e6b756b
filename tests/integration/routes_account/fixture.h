#pragma once
// The account routes end to end, on the shared route fixture.
#include <optional>
#include <string>

#include "support/route_fixture.h"

namespace tovren::test {

// The default account's bearer header, and a second account to sign in as.
inline const std::string kBearerA = "Bearer " + std::string(FakeCloud::kDefaultToken);
inline const Json kUserB = Json{{"id", "usr_b"}, {"email", "b@example.com"}, {"name", "Bea"}};

class AccountRoutes : public LocalRoutesTest {
 protected:
  using LocalRoutesTest::post;
  // A POST without a body.
  LocalReply post(const std::string& target) { return LocalRoutesTest::post(target, std::nullopt); }
};

}  // namespace tovren::test
