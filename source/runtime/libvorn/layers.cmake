# Every source and header of src/, by layer, from the bottom up. The library's
# archives, the device seam test and the include-direction test all read these
# lists; a file belongs to exactly one layer, and a layer's files include only
# files of their own layer, of lower layers and public headers (include/).
# Paths are relative to src/.

set(VORN_LAYERS parser device core converter swframework swops executor network)

# The model-file reader (its interface is the public qel_mbs_parser.h).
set(VORN_LAYER_parser
  qel_mbs_parser.cpp
  qel_mbs_parser_cursor.cpp
  qel_mbs_parser_format.cpp
  qel_mbs_parser_internal.h)

# The driver seam: the only files that make system calls themselves.
set(VORN_DEVICE_SEAM
  qel_syscalls.cpp
  qel_syscalls.h)

# Device access: the driver protocol, device memory and fences, the heap.
set(VORN_LAYER_device
  qel_vaa.cpp
  qel_logger.cpp
  qel_uapi_common.cpp
  qel_uapi_device.cpp
  qel_uapi_fence.cpp
  qel_uapi_internal.h
  qel_uapi_mem.cpp
  qel_uapi_protocol.h
  qel_uapi_response.cpp
  qel_uapi_segment.cpp
  ${VORN_DEVICE_SEAM})

# Errors, logging, the profiler bridge, memory objects, notifiers, tensor
# descriptions.
set(VORN_LAYER_core
  qel_error_imp.cpp
  qel_error_imp.h
  qel_shared_error.h
  qel_log.h
  qel_ref.h
  qel_perf_logger.cpp
  qel_perf_logger.h
  GravikComms.cpp
  GravikComms.h
  qel_memory_imp.cpp
  qel_memory_imp.h
  qel_notify_imp.cpp
  qel_notify_imp.h
  qel_dnn_buf_attrs_imp.cpp
  qel_dnn_buf_attrs_imp.h
  qel_safe_multiply.cpp
  qel_safe_multiply.h
  qel_packed_layout.h
  )

set(VORN_CONVERTER_HEADERS
  qel_format_converter_imp.h
  qel_format_converter_isa.h
  qel_format_converter_kernels.h
  qel_format_converter_rules.h
  qel_format_converter_simd.h
  qel_format_converter_wide.h)
set(VORN_LAYER_converter
  qel_format_converter_imp.cpp
  qel_format_converter_wide.cpp
  ${VORN_CONVERTER_HEADERS})

# What every software operation is built on: the factory, the tensor, the
# operation base, the text form of JSON parameters.
set(VORN_LAYER_swframework
  qel_json_text.cpp
  qel_json_text.h
  qel_sw_ops_factory.cpp
  qel_sw_ops_factory.h
  qel_sw_tensor.cpp
  qel_sw_tensor.h
  software_ops/qel_sw_operation.cpp
  software_ops/qel_sw_operation.h)

# The operations themselves, one file each, and their shared frame.
set(VORN_LAYER_swops
  software_ops/qel_op_frame.cpp
  software_ops/qel_op_frame.h
  software_ops/qel_builtin_ops.cpp
  software_ops/qel_builtin_ops.h
  software_ops/qel_custom.cpp
  software_ops/qel_custom.h
  software_ops/qel_generic.cpp
  software_ops/qel_generic.h
  # One file per built-in operation.
  software_ops/qel_argmax.cpp
  software_ops/qel_argmax.h
  software_ops/qel_batchtospace.cpp
  software_ops/qel_batchtospace.h
  software_ops/ext_batchspace.h
  software_ops/qel_broadcast.cpp
  software_ops/qel_broadcast.h
  software_ops/qel_concat.cpp
  software_ops/qel_concat.h
  software_ops/qel_datastrideconv.cpp
  software_ops/qel_datastrideconv.h
  software_ops/qel_depthtospace.cpp
  software_ops/qel_depthtospace.h
  software_ops/ext_depthtospace.cpp
  software_ops/ext_depthtospace.h
  software_ops/ext_transpose.cpp
  software_ops/ext_transpose.h
  software_ops/qel_ewo.cpp
  software_ops/qel_ewo.h
  software_ops/qel_fmtconv.cpp
  software_ops/qel_fmtconv.h
  software_ops/qel_gather.cpp
  software_ops/qel_gather.h
  software_ops/qel_l2norm.cpp
  software_ops/qel_l2norm.h
  software_ops/qel_matmul.cpp
  software_ops/qel_matmul.h
  software_ops/qel_pad.cpp
  software_ops/qel_pad.h
  software_ops/qel_permute.cpp
  software_ops/qel_permute.h
  software_ops/qel_reorg.cpp
  software_ops/qel_reorg.h
  software_ops/qel_reshape.cpp
  software_ops/qel_reshape.h
  software_ops/qel_softmax.cpp
  software_ops/qel_softmax.h
  software_ops/qel_spacetobatch.cpp
  software_ops/qel_spacetobatch.h
  software_ops/qel_spacetodepth.cpp
  software_ops/qel_spacetodepth.h
  software_ops/ext_spacetodepth.cpp
  software_ops/ext_spacetodepth.h)

# Runs a network's software segments.
set(VORN_LAYER_executor
  qel_sw_ops_executor.cpp
  qel_sw_ops_executor.h)

# Networks, their execution tasks, the response observer and sessions.
set(VORN_SHARED_LIBRARY_UNIT vornsession_so.c)
set(VORN_LAYER_network
  qel_observer.cpp
  qel_observer.h
  qel_dnn_task.cpp
  qel_dnn_task.h
  qel_dnn_imp.cpp
  qel_dnn_imp.h
  qel_dnn_imp_execute.cpp
  qel_dnn_imp_load.cpp
  qel_dnn_imp_sw.cpp
  qel_session_imp.cpp
  qel_session_imp.h
  ${VORN_SHARED_LIBRARY_UNIT})

# An operation file reaches less than the generic rule allows: besides public
# headers and other operation files, only the operation base, the tensor and
# the core helpers that touch neither the device nor a network.
set(VORN_SWOPS_MAY_INCLUDE
  software_ops/qel_sw_operation.h
  software_ops/qel_op_frame.h
  qel_sw_tensor.h
  qel_dnn_buf_attrs_imp.h
  qel_error_imp.h
  qel_log.h
  qel_safe_multiply.h
  qel_perf_logger.h
  qel_packed_layout.h)

# Single operation files with more reach, as "file=header" entries: format
# conversion runs the converter's kernels, the custom layer loads its library
# through the factory.
set(VORN_SWOPS_GRANTS "")
foreach(header ${VORN_CONVERTER_HEADERS})
  list(APPEND VORN_SWOPS_GRANTS "software_ops/qel_fmtconv.cpp=${header}")
endforeach()
list(APPEND VORN_SWOPS_GRANTS
  "software_ops/qel_custom.h=qel_sw_ops_factory.h"
  "software_ops/qel_custom.cpp=qel_sw_ops_factory.h")
