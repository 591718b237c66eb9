#pragma once
// Tests of what permission bits refuse run as root in CI, where the bits do
// not bind. AsOrdinaryUser makes the rest of a scope run as an ordinary user
// instead (nobody, 65534), so that they bind there too.

#include <string>

namespace orvel::test {

class AsOrdinaryUser {
 public:
  // When the process runs as root: `folder` and everything in it become the
  // ordinary user's (so that the test's own files stay readable and writable
  // to it, unless their bits say otherwise), then the effective group and user
  // become the ordinary ones, for every thread of the process. Otherwise
  // nothing changes. Throws std::system_error when a step fails.
  explicit AsOrdinaryUser(const std::string& folder);
  // The effective user and group are root's again.
  ~AsOrdinaryUser();
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

 private:
  bool switched_ = false;
};

}  // namespace orvel::test
