// A value or an error: the result of an operation that can fail. When err is set, value is the
// type's default (an empty pointer, a zero, an empty vector) and means nothing.
#pragma once

#include "base/error.h"

namespace ptyrelay {

template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace ptyrelay
