#ifndef VORNSESSION_H
#define VORNSESSION_H

/* Everything an application of libvornsession.so compiles against. */

#include "qel_logger.h"
#include "qel_syscalls.h"
#include "qel_vaa.h"

#endif
