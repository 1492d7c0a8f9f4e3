// The base of every counted object of the net layer: it knows its allocator
// (Allocatable) and carries its own reference count (Shareable).
#ifndef TALLYHUB_KILN_BASE_REFERENT_H_
#define TALLYHUB_KILN_BASE_REFERENT_H_

#include "kiln/base/allocatable.h"
#include "kiln/base/allocator.h"
#include "kiln/base/shareable.h"

namespace kiln::base {

class Referent : public Allocatable, public Shareable {
 protected:
  Referent() = default;
};

}  // namespace kiln::base

#endif  // TALLYHUB_KILN_BASE_REFERENT_H_
