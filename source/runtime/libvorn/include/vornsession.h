#ifndef VORNSESSION_H
#define VORNSESSION_H

/* Everything an application of libvornsession.so compiles against. */

#include "qel_dnn.h"
#include "qel_dnn_buf_attrs.h"
#include "qel_dnn_custom_layer.h"
#include "qel_dnn_layer_handler.h"
#include "qel_error.h"
#include "qel_format_converter.h"
#include "qel_gravik_comms.h"
#include "qel_logger.h"
#include "qel_mbs_parser.h"
#include "qel_memory.h"
#include "qel_notify.h"
#include "qel_session.h"
#include "qel_uapi.h"
#include "qel_vaa.h"

#endif
