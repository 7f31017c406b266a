/*
 * Walks both paths in step, passing over empty and "." components, so "a/./b/" equals "a/b"; ".."
 * is compared as written, so "a/x/../b" differs from "a/b".
 */
#include "util/same_path.h"

namespace velquin {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto next = [](std::filesystem::path::const_iterator& it,
                 const std::filesystem::path::const_iterator& end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
  };
  auto ia = a.begin();
  auto ib = b.begin();
  const auto ea = a.end();
  const auto eb = b.end();
  while (true) {
    next(ia, ea);
    next(ib, eb);
    if (ia == ea || ib == eb) return ia == ea && ib == eb;
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace velquin
