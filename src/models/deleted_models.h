#pragma once
// The models the user deleted, remembered in a small file of the data
// directory, so that the automatic refresh of the installed-model list does
// not adopt them again from the place they were first found. Only an explicit
// scan or a download of the name brings it back.
//
// Threading: every function may be called from any thread; changes are
// serialised within the process and written atomically.

#include <string_view>

namespace velquin {

// Marks `name` as deleted by the user. A failed write is logged and the name
// stays unmarked.
void remember_deleted_model(std::string_view name);

// Clears the mark of `name`, if it has one.
void forget_deleted_model(std::string_view name);

// Whether `name` is marked. An absent or unreadable file marks nothing.
bool is_deleted_model(std::string_view name);

}  // namespace velquin
