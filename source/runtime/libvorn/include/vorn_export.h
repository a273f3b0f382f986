#ifndef VORN_EXPORT_H
#define VORN_EXPORT_H

/* Marks a name that libvornsession.so exports; everything else is hidden. */
#define VORN_EXPORT __attribute__((visibility("default")))

#endif
