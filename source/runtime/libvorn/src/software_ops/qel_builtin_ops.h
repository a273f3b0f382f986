#ifndef QEL_BUILTIN_OPS_H
#define QEL_BUILTIN_OPS_H

/* The table of built-in operations by the type number of their records. */

#include <stdint.h>

#include <memory>

#include "qel_sw_operation.h"

namespace vorn {

/* A new built-in operation of that type, or null when the type names none
   (the executor makes a host layer of it then). */
std::unique_ptr<QelSwOperation> QelCreateBuiltinOperation(uint32_t type);

}  // namespace vorn

#endif
