/*
 * Lowers a root process to an unprivileged user for a scope: first the files' owner, then the
 * group, then the user, because the earlier steps need the rights that the last one gives up.
 */
#include "tests/support/ordinary_user.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace orvel::test {
namespace {

constexpr uid_t kOrdinaryUser = 65534;
constexpr gid_t kOrdinaryGroup = 65534;

void Check(int result, const char* what) {
  if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

AsOrdinaryUser::AsOrdinaryUser(const std::string& folder) {
  if (::geteuid() != 0) return;
  // lchown changes a link itself, so a target outside the folder keeps its owner.
  Check(::lchown(folder.c_str(), kOrdinaryUser, kOrdinaryGroup), "lchown");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    Check(::lchown(entry.path().c_str(), kOrdinaryUser, kOrdinaryGroup), "lchown");
  }
  Check(::setegid(kOrdinaryGroup), "setegid");
  Check(::seteuid(kOrdinaryUser), "seteuid");
  switched_ = true;
}

AsOrdinaryUser::~AsOrdinaryUser() {
  if (!switched_) return;
  // The saved user is still root, so both calls succeed.
  (void)::seteuid(0);
  (void)::setegid(0);
}

}  // namespace orvel::test
