#ifndef QEL_LOGGER_H
#define QEL_LOGGER_H

/* The process-wide log threshold of the object layers. Lines of a level L are
   printed while libvorn_log_treshold > L - 1; applications may set it by name
   with set_log_treshold or write it directly at any time. */

#include "vorn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LIBVORN_LOG_NONE = 0,
  LIBVORN_LOG_ERROR = 1,
  LIBVORN_LOG_WARNING = 2,
  LIBVORN_LOG_INFO = 3,
  LIBVORN_LOG_DEBUG = 4
};

/* Starts at LIBVORN_LOG_WARNING. */
VORN_EXPORT extern int libvorn_log_treshold;

/* Level names, indexed by level: "NONE", "ERROR", "WARNING", "INFO", "DEBUG". */
VORN_EXPORT extern const char *libvorn_log_str[5];

/* Sets the threshold to the level of that exact (case-sensitive) name; any
   other name prints "ERROR: Unknown log treshold." and changes nothing. */
VORN_EXPORT void set_log_treshold(const char *name);

#ifdef __cplusplus
}
#endif

#endif
