// The owned descriptor of base/fd.h, under the name net's interfaces and
// their users spell it.
#pragma once

#include "base/fd.h"

namespace kelvo::net {

using ::kelvo::Fd;

}  // namespace kelvo::net
