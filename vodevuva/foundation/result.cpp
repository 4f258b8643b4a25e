/*
 * Turns an exception, held directly or by pointer, into text; the pointer form rethrows it to
 * learn its type and uses the fallback for a null pointer.
 */
#include "foundation/result.h"

namespace qm {

std::string describe(const std::exception& e, std::string_view fallback) {
  const char* what = e.what();
  return what && *what ? std::string(what) : std::string(fallback);
}

std::string describe(const std::exception_ptr& e, std::string_view fallback) {
  if (!e) return std::string(fallback);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return describe(caught, fallback);
  } catch (...) {
    return std::string(fallback);
  }
}

}  // namespace qm
