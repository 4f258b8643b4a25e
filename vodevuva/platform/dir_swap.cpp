/*
 * Swaps two paths with one kernel call, and turns to plain renames only when errno says the
 * exchange itself is unsupported; other errors, such as ENOENT, return with nothing moved.
 */
#include "platform/dir_swap.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace qm::pf {

std::error_code exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b,
                              const std::filesystem::path& spare) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::error_code(err, std::generic_category());
  std::error_code ec;
  std::filesystem::rename(a, spare, ec);
  if (ec) return ec;
  std::filesystem::rename(b, a, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::rename(spare, a, ignored);
    return ec;
  }
  std::filesystem::rename(spare, b, ec);
  // Here `a` holds what was `b`, so it must go back first to free the name for `spare`; `ec` keeps
  // the original error.
  if (ec) {
    std::error_code ignored;
    std::filesystem::rename(a, b, ignored);
    std::filesystem::rename(spare, a, ignored);
  }
  return ec;
}

}  // namespace qm::pf
