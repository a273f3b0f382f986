#ifndef QEL_LOG_H
#define QEL_LOG_H

/* The one way the object layers print a threshold-filtered log line:

     QEL_LOG_ERROR("Error: Memory not allocated.");
     QEL_LOG_WARNING("Number of overflowed values: %u", count);

   gives, on standard output and in one printf so lines of different threads
   never mix, "[ERROR] qel_memory_imp.cpp:123: Error: Memory not allocated.\n".
   The macro adds the line end: message formats carry none. The format must be
   a string literal (it is checked like printf's). The device layer and the
   parser do not use this: their lines go to standard error unfiltered. */

#include <stdio.h>

#include "qel_logger.h"

#if defined(__FILE_NAME__)
#define QEL_LOG_SOURCE_FILE __FILE_NAME__
#else
#define QEL_LOG_SOURCE_FILE __FILE__
#endif

/* True when a line of that level would be printed now; lets a caller skip
   work that only builds the arguments of a line. */
#define QEL_LOG_ENABLED(level) (libvorn_log_treshold > (level) - 1)

#define QEL_LOG(level, fmt, ...)                                          \
  do {                                                                    \
    if (QEL_LOG_ENABLED(level))                                           \
      printf("[%s] %s:%d: " fmt "\n", libvorn_log_str[(level)],           \
             QEL_LOG_SOURCE_FILE, __LINE__, ##__VA_ARGS__);               \
  } while (0)

#define QEL_LOG_ERROR(fmt, ...) QEL_LOG(LIBVORN_LOG_ERROR, fmt, ##__VA_ARGS__)
#define QEL_LOG_WARNING(fmt, ...) QEL_LOG(LIBVORN_LOG_WARNING, fmt, ##__VA_ARGS__)
#define QEL_LOG_INFO(fmt, ...) QEL_LOG(LIBVORN_LOG_INFO, fmt, ##__VA_ARGS__)
#define QEL_LOG_DEBUG(fmt, ...) QEL_LOG(LIBVORN_LOG_DEBUG, fmt, ##__VA_ARGS__)

#endif
