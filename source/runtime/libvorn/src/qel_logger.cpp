// The log threshold and its level names.
#include "qel_logger.h"

#include <stdio.h>
#include <string.h>

extern "C" {

int libvorn_log_treshold = LIBVORN_LOG_WARNING;

const char *libvorn_log_str[5] = {"NONE", "ERROR", "WARNING", "INFO", "DEBUG"};

void set_log_treshold(const char *name) {
  // Matched against our own copy: an application may repoint the printed names.
  static const char *const kNames[] = {"NONE", "ERROR", "WARNING", "INFO", "DEBUG"};
  if (name) {
    for (int level = LIBVORN_LOG_NONE; level <= LIBVORN_LOG_DEBUG; ++level) {
      if (strcmp(name, kNames[level]) == 0) {
        libvorn_log_treshold = level;
        return;
      }
    }
  }
  printf("ERROR: Unknown log treshold.\n");
}

}  // extern "C"
